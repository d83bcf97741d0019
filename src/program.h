#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The whole program: the command-line front end, the worker launcher and the
/// core worker. Every process of the program enters through Main.
class Program {
 public:
  /// Reads the arguments (program name excluded), prints help or a diagnostic
  /// and gives the exit status, or hands the process to one mode.
  static std::int32_t Main(const std::vector<std::u16string>& arguments);

  /// Starts one worker for each index 0 .. count-1 and returns once all of
  /// them have ended.
  static void Run(std::int32_t count);

  /// Starts one worker per entry, in order, duplicates and negative entries
  /// included, and returns once all of them have ended.
  static void Run(const std::vector<std::int32_t>& indices);

  /// Pins this process to processor `index` (0 <= index < processor count)
  /// and keeps it busy until the process is ended from outside.
  [[noreturn]] static void RunCore(std::int32_t index);

  /// The affinity mask of processor `index` (index >= 0): bit `index` alone;
  /// from 63 up, the top bit alone.
  static std::int64_t CalculateProcessAffinity(std::int32_t index);
};

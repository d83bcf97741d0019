#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The whole program: the command-line front end, the worker launcher and the
/// core worker. Every process of the program enters through Main, called by
/// the OS entry point `main` (src/front_end/main_posix.cc) or `wmain`
/// (src/front_end/main_windows.cc).
class Program {
 public:
  /// Reads the arguments (program name excluded), prints help or a diagnostic
  /// and gives the exit status, or hands the process to one mode.
  /// Defined in src/front_end/program_main.cc.
  static std::int32_t Main(const std::vector<std::u16string>& arguments);

  /// Starts one worker for each index 0 .. count-1 and returns once all of
  /// them have ended. Both Runs are defined in src/launcher/run.cc.
  static void Run(std::int32_t count);

  /// Starts one worker per entry, in order, duplicates and negative entries
  /// included, and returns once all of them have ended.
  static void Run(const std::vector<std::int32_t>& indices);

  /// Pins this process to processor `index` (0 <= index < processor count)
  /// and keeps it busy until the process is ended from outside.
  /// Defined, as CalculateProcessAffinity is, in src/worker/run_core.cc.
  [[noreturn]] static void RunCore(std::int32_t index);

  /// The affinity mask of processor `index` (index >= 0): bit `index` alone;
  /// from 63 up, the top bit alone.
  static std::int64_t CalculateProcessAffinity(std::int32_t index);
};

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os_error.h"

namespace platform {

/// A started child process, owned until it is dropped. Move-only.
class ChildProcess {
 public:
  explicit ChildProcess(std::intptr_t native) : native_(native) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// Blocks, with no time limit, until the process has ended.
  void Wait();

  /// Lets go, without blocking, of every process in `children` that has
  /// already ended; their Wait() then returns at once. An ended child thus
  /// holds no process-table entry or handle while further ones start.
  static void ReleaseEnded(std::span<ChildProcess> children);

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_;
};

/// Starts the executable called `name` with `arguments`, inheriting this
/// process's environment, directory, console and inheritable handles. The
/// executable is looked up beside this process's own executable, then in the
/// OS's trusted places; never in the current directory. The child ends when
/// this process ends, however it ends: on Linux the kernel kills it (SIGKILL);
/// on Windows a job object ends it, unless no job could be made or the system
/// would not start the first child in one.
std::variant<ChildProcess, OsError> StartProcess(std::u16string_view name,
                                                 const std::vector<std::u16string>& arguments);

/// The path of the executable `name` in this process's own executable's
/// directory ("Heatspindle" beside heatspindle-soak; Windows adds ".exe"), or
/// `name` alone (with ".exe") when that directory cannot be read.
std::string BesideThisProgram(std::string_view name);

/// The current directory of this process.
std::u16string CurrentDirectory();

/// Writes `report` as one line to standard error and ends this process at
/// once, with the OS's status for an unhandled failure.
[[noreturn]] void FailFast(std::u16string_view report);

/// FailFast with the fixed report "Out of memory, exit.", made without
/// allocating.
[[noreturn]] void FailFastOutOfMemory();

}  // namespace platform

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os_error.h"
#include "platform/pass_page.h"

namespace platform {

/// How a process ended.
struct EndStatus {
  bool known = true;       // false: it ended, but its status could not be read (Linux: ECHILD)
  bool by_signal = false;  // POSIX: ended by signal `code`; Windows: never
  std::int64_t code = 0;   // the exit status, or the signal's number
};

/// What the soak runs: the program with its mode arguments, in a process
/// group (Windows: a process group and a kill-on-close job) of its own, its
/// standard output a pipe to this process, the pass page reachable, and tied
/// to this process: if this process ends however it ends (SIGKILL, a hang-up,
/// a closed console), the load is ended too. Move-only; dropping it ends the
/// whole load.
class LoadProcess {
 public:
  /// Starts `path` with `arguments` (program name excluded), `page` named in
  /// its environment when given. Set up with CatchStopRequests() first.
  static std::variant<LoadProcess, OsError> Start(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const PassPage* page);

  LoadProcess(LoadProcess&& other) noexcept;
  LoadProcess& operator=(LoadProcess&& other) noexcept;
  LoadProcess(const LoadProcess&) = delete;
  LoadProcess& operator=(const LoadProcess&) = delete;
  ~LoadProcess();

  /// The started process's id.
  std::int64_t Id() const { return id_; }

  /// What the load has written to its standard output since the last call,
  /// without blocking (at most a bounded amount is kept).
  std::string ReadOutput();

  /// Waits up to `milliseconds` for the started process to end, returning
  /// early also when a stop request arrives (see StopRequested). Its end
  /// status once it has ended; thereafter the same status at once.
  std::optional<EndStatus> WaitFor(std::int64_t milliseconds);

  /// Ends every process of the load's group (its workers included) and then
  /// waits for the started process; its end status. POSIX: SIGTERM to the
  /// group, SIGKILL after 2 s; Windows: the job terminated, exit code 1.
  EndStatus End();

 private:
  explicit LoadProcess(std::int64_t id, std::intptr_t output, std::intptr_t job);
  std::int64_t id_ = -1;
  std::intptr_t output_ = -1;   // the read end of the load's standard output
  std::intptr_t job_ = -1;      // Windows: the kill-on-close job
  std::intptr_t process_ = -1;  // Windows: the started process's handle
  std::optional<EndStatus> ended_;
};

inline LoadProcess::LoadProcess(std::int64_t id, std::intptr_t output, std::intptr_t job)
    : id_(id), output_(output), job_(job) {}

inline LoadProcess::LoadProcess(LoadProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      output_(std::exchange(other.output_, -1)),
      job_(std::exchange(other.job_, -1)),
      process_(std::exchange(other.process_, -1)),
      ended_(std::exchange(other.ended_, std::nullopt)) {}

// The load held before is ended as `taken` goes.
inline LoadProcess& LoadProcess::operator=(LoadProcess&& other) noexcept {
  LoadProcess taken(std::move(other));
  std::swap(id_, taken.id_);
  std::swap(output_, taken.output_);
  std::swap(job_, taken.job_);
  std::swap(process_, taken.process_);
  std::swap(ended_, taken.ended_);
  return *this;
}

/// Prepares this process to run a load: SIGCHLD back to its default, SIGPIPE
/// ignored, and the stop requests (Ctrl+C, SIGTERM, SIGHUP; Windows: the
/// console's control events) turned into StopRequested() instead of an abrupt
/// end. A stop signal that this process was started with ignored (nohup)
/// stays ignored. The load starts with every signal at its default.
void CatchStopRequests();

/// The stop request that has arrived, if any: its name ("SIGINT",
/// "SIGTERM", "SIGHUP", "Ctrl+C", ...).
std::optional<std::string> StopRequested();

/// Whether standard output is a terminal (a console on Windows).
bool OutputIsTerminal();

/// Milliseconds of a monotonic clock.
std::int64_t MonotonicMilliseconds();

/// Seconds since 1970-01-01 UTC.
double WallClockSeconds();

}  // namespace platform

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os_error.h"
#include "platform/pass_page.h"
#include "platform/stop_requests.h"  // WaitFor ends early on a stop request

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
  std::int64_t Id() const;

  /// What the load has written to its standard output since the last call,
  /// without blocking (at most a bounded amount is kept).
  std::string ReadOutput();

  /// Waits up to `milliseconds` for the started process to end, returning
  /// early also when a stop request arrives (see StopRequested). Its end
  /// status once it has ended; thereafter the same status at once. What is
  /// left of the load (its workers) is left running until End, so that it
  /// can be read as the load's end left it.
  std::optional<EndStatus> WaitFor(std::int64_t milliseconds);

  /// Ends every process of the load's group (its workers included), also
  /// after the started process has ended by itself, and then waits for the
  /// started process; its end status. POSIX: SIGTERM to the
  /// group, SIGKILL after 2 s; Windows: the job terminated, exit code 1.
  EndStatus End();

 private:
  struct State;  // each OS's handles of the load and its end status (its load_process.cc)
  explicit LoadProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // none once moved from
};

// The load held before is ended as `taken` goes.
inline LoadProcess& LoadProcess::operator=(LoadProcess&& other) noexcept {
  LoadProcess taken(std::move(other));
  std::swap(state_, taken.state_);
  return *this;
}

}  // namespace platform

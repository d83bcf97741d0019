// Stop requests on Linux: the stop signals blocked and taken with
// sigtimedwait, never by a handler.

#include "platform/stop_requests.h"

#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "platform/posix/stop_signals.h"

namespace platform {
namespace posix {
namespace {

// The stop signals this process turns into requests; each one it was started
// with ignored (nohup, a background job of a script) stays ignored.
sigset_t& StopSignals() {
  static sigset_t set;
  return set;
}

}  // namespace

sigset_t& WaitedSignals() {
  static sigset_t set;
  return set;
}

namespace {

std::optional<std::string>& FirstStopRequest() {
  static std::optional<std::string> name;
  return name;
}

constexpr std::pair<int, const char*> kStopNames[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

}  // namespace

void NoteStopRequest(int signal_number) {
  if (FirstStopRequest()) return;
  for (const auto& [number, name] : kStopNames) {
    if (number == signal_number) FirstStopRequest() = name;
  }
}

}  // namespace posix

void CatchStopRequests() {
  std::signal(SIGCHLD, SIG_DFL);
  // The soak writes to an output that may close before it ends; EPIPE tells it.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t& stops = posix::StopSignals();
  sigemptyset(&stops);
  for (const auto& [number, name] : posix::kStopNames) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&stops, number);
  }
  sigset_t& waited = posix::WaitedSignals();
  waited = stops;
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
}

std::optional<std::string> StopRequested() {
  const timespec no_wait{};
  int got = 0;
  while ((got = sigtimedwait(&posix::StopSignals(), nullptr, &no_wait)) > 0) posix::NoteStopRequest(got);
  return posix::FirstStopRequest();
}

}  // namespace platform

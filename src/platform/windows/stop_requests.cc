// Stop requests on Windows: the console's control events, noted by their
// handler and told by an event.

#include "platform/stop_requests.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/windows/console_rules.h"
#include "platform/windows/stop_event.h"

namespace platform {
namespace windows {
namespace {

// Set by the console's handler thread, read by the soak's.
std::atomic<const char*> first_stop_request{nullptr};
std::atomic<bool> session_ending{false};
// This process's session: 0 for a service or a scheduled task.
DWORD session = 0;

BOOL WINAPI OnConsoleControl(DWORD event) {
  const ConsoleEventRule rule = RuleForConsoleEvent(event, session);
  if (rule.stop != nullptr) {
    const char* none = nullptr;
    first_stop_request.compare_exchange_strong(none, rule.stop);
    if (rule.ending) session_ending = true;
    SetEvent(StopEvent());
  }
  // Windows ends this process once the handler of these returns: it waits
  // here, for the few seconds Windows grants, while the soak takes its last
  // sample, ends its load and writes its report.
  if (rule.ending) Sleep(INFINITE);
  return rule.handled ? TRUE : FALSE;
}

}  // namespace

// Auto-reset: each request ends one wait.
HANDLE StopEvent() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

bool SessionEnding() { return session_ending.load(); }

}  // namespace windows

void CatchStopRequests() {
  windows::StopEvent();
  if (ProcessIdToSessionId(GetCurrentProcessId(), &windows::session) == FALSE) windows::session = 0;
  SetConsoleCtrlHandler(windows::OnConsoleControl, TRUE);
}

std::optional<std::string> StopRequested() {
  const char* name = windows::first_stop_request.load();
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

}  // namespace platform

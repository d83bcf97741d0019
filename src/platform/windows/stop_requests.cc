// Stop requests on Windows: the console's control events, noted by their
// handler and told by an event.

#include "platform/stop_requests.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/windows/stop_event.h"

namespace platform {
namespace windows {
namespace {

// Set by the console's handler thread, read by the soak's.
std::atomic<const char*> first_stop_request{nullptr};

}  // namespace

// Auto-reset: each request ends one wait.
HANDLE StopEvent() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
  const char* name = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
      name = "Ctrl+C";
      break;
    case CTRL_BREAK_EVENT:
      name = "Ctrl+Break";
      break;
    case CTRL_CLOSE_EVENT:
      name = "the console's closing";
      break;
    case CTRL_LOGOFF_EVENT:
      name = "a logoff";
      break;
    case CTRL_SHUTDOWN_EVENT:
      name = "a shutdown";
      break;
    default:
      return FALSE;
  }
  const char* none = nullptr;
  first_stop_request.compare_exchange_strong(none, name);
  SetEvent(StopEvent());
  // Windows ends this process once the handler of these returns: it waits
  // here, for the few seconds Windows grants, while the soak ends its load
  // and writes its report.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace
}  // namespace windows

void CatchStopRequests() {
  windows::StopEvent();
  SetConsoleCtrlHandler(windows::OnConsoleControl, TRUE);
}

std::optional<std::string> StopRequested() {
  const char* name = windows::first_stop_request.load();
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

}  // namespace platform

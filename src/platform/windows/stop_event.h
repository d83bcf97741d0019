#pragma once

// What the load's wait shares with the stop requests (stop_requests.cc).

#include <windows.h>

namespace platform::windows {

/// Set on each stop request (auto-reset: each request ends one wait).
HANDLE StopEvent();

}  // namespace platform::windows

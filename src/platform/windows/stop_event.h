#pragma once

// What the load's wait and the soak's end share with the stop requests
// (stop_requests.cc).

#include <windows.h>

namespace platform::windows {

/// Set on each stop request (auto-reset: each request ends one wait).
HANDLE StopEvent();

/// True once the console is closing or the session ends (a logoff, a
/// shutdown): Windows ends this process within seconds, and nobody is there
/// to read its window.
bool SessionEnding();

}  // namespace platform::windows

#pragma once

// Pure rules behind the soak's console on Windows: which control events stop
// it, and when its window waits for a key at the end.

#include <cstdint>
#include <optional>

namespace platform::windows {

/// What the soak makes of one console control event.
struct ConsoleEventRule {
  const char* stop = nullptr;  // the stop request it is ("Ctrl+Break"); null: not a stop
  bool handled = false;        // the handler returns TRUE: no other handler, nor the default, sees it
  bool ending = false;         // Windows ends the process once the handler returns: it holds on
};

/// The rule for `event` (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT). Every event
/// is its operator's stop, but a logoff in session 0, where a service or a
/// scheduled task runs: there it tells of some user leaving another
/// session, and the soak goes on. An unknown event is left to the next
/// handler.
ConsoleEventRule RuleForConsoleEvent(std::uint32_t event, std::uint32_t session);

}  // namespace platform::windows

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

/// What tells whether this process's console is a window that closes with
/// it, in front of someone: read at the soak's end.
struct ConsoleFacts {
  std::uint32_t session = 0;            // 0: services and scheduled tasks
  bool interactive_station = false;     // its window station is the visible one (WSF_VISIBLE)
  std::uint32_t console_processes = 0;  // GetConsoleProcessList's count, this process included
  bool window_visible = false;          // the console has a window, and it is shown
  bool input_is_console = false;        // standard input is the console's keyboard
  bool output_is_console = false;       // standard output is the console's screen
  bool session_ending = false;          // the console is closing or the session ending
};

/// True when the window would close as this process ends before anyone
/// read it (a double-click in Explorer): a visible console of this process
/// alone, in an interactive session, that shows its output and takes keys.
/// Never in session 0, on a hidden or windowless console, with standard
/// input or output redirected, or when the console or the session ends.
bool WaitsForKey(const ConsoleFacts& facts);

}  // namespace platform::windows

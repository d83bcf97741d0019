#include "platform/windows/console_rules.h"

#include <windows.h>

namespace platform::windows {

ConsoleEventRule RuleForConsoleEvent(std::uint32_t event, std::uint32_t session) {
  switch (event) {
    case CTRL_C_EVENT:
      return {"Ctrl+C", true, false};
    case CTRL_BREAK_EVENT:
      return {"Ctrl+Break", true, false};
    case CTRL_CLOSE_EVENT:
      return {"the console's closing", true, true};
    case CTRL_LOGOFF_EVENT:
      if (session == 0) return {nullptr, true, false};
      return {"a logoff", true, true};
    case CTRL_SHUTDOWN_EVENT:
      return {"a shutdown", true, true};
    default:
      return {};
  }
}

bool WaitsForKey(const ConsoleFacts& facts) {
  return facts.session != 0 && facts.interactive_station && facts.console_processes == 1 &&
         facts.window_visible && facts.input_is_console && facts.output_is_console && !facts.session_ending;
}

}  // namespace platform::windows

#include "platform/windows/console_rules.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

using namespace platform::windows;

// Every console event is the operator's stop, told by its name, but a
// logoff seen in session 0 (a service, a scheduled task), which another
// user's leaving sends there: that one is swallowed, and the soak goes on.
TEST(WindowsConsoleEvents, EachEventIsAStopButALogoffInSessionZero) {
  const struct {
    DWORD event;
    DWORD session;
    const char* stop;  // null: not a stop
    bool handled;
    bool ending;
  } cases[] = {
      {CTRL_C_EVENT, 1, "Ctrl+C", true, false},
      {CTRL_C_EVENT, 0, "Ctrl+C", true, false},
      {CTRL_BREAK_EVENT, 1, "Ctrl+Break", true, false},
      {CTRL_BREAK_EVENT, 0, "Ctrl+Break", true, false},
      {CTRL_CLOSE_EVENT, 1, "the console's closing", true, true},
      {CTRL_CLOSE_EVENT, 0, "the console's closing", true, true},
      {CTRL_LOGOFF_EVENT, 1, "a logoff", true, true},
      {CTRL_LOGOFF_EVENT, 2, "a logoff", true, true},
      {CTRL_LOGOFF_EVENT, 0, nullptr, true, false},
      {CTRL_SHUTDOWN_EVENT, 1, "a shutdown", true, true},
      {CTRL_SHUTDOWN_EVENT, 0, "a shutdown", true, true},
      {3, 1, nullptr, false, false},  // no such event: the next handler's
      {7, 0, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("event " + std::to_string(c.event) + " in session " + std::to_string(c.session));
    const ConsoleEventRule rule = RuleForConsoleEvent(c.event, c.session);
    EXPECT_EQ(rule.stop == nullptr ? std::string("none") : std::string(rule.stop),
              c.stop == nullptr ? std::string("none") : std::string(c.stop));
    EXPECT_EQ(rule.handled, c.handled);
    EXPECT_EQ(rule.ending, c.ending);
  }
}

}  // namespace

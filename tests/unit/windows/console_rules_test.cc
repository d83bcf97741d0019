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

// The window waits for a key only when it would vanish unread: a console
// window of the soak's alone, shown, in an interactive session, that shows
// its output and takes keys. Each case below breaks one of these.
TEST(WindowsConsoleWindow, WaitsForAKeyOnlyWhenItWouldCloseUnread) {
  const ConsoleFacts double_clicked{1, true, 1, true, true, true, false};
  EXPECT_TRUE(WaitsForKey(double_clicked));
  const struct {
    const char* what;
    void (*change)(ConsoleFacts&);
  } cases[] = {
      {"session 0: a service or a scheduled task", [](ConsoleFacts& f) { f.session = 0; }},
      {"a window station no one sees", [](ConsoleFacts& f) { f.interactive_station = false; }},
      {"a console shared with the shell it was started from",
       [](ConsoleFacts& f) { f.console_processes = 2; }},
      {"no console at all", [](ConsoleFacts& f) { f.console_processes = 0; }},
      {"a hidden console window", [](ConsoleFacts& f) { f.window_visible = false; }},
      {"standard input redirected", [](ConsoleFacts& f) { f.input_is_console = false; }},
      {"standard output redirected", [](ConsoleFacts& f) { f.output_is_console = false; }},
      {"the console closing, or the session ending", [](ConsoleFacts& f) { f.session_ending = true; }},
  };
  for (const auto& c : cases) {
    ConsoleFacts facts = double_clicked;
    c.change(facts);
    EXPECT_FALSE(WaitsForKey(facts)) << c.what;
  }
}

}  // namespace

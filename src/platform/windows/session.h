#pragma once

// What the soak asks of the Windows session it runs in: that the machine stay
// awake while it runs, and that a window it alone had stay open at its end.

#include <string_view>

#include "platform/windows/console_rules.h"

namespace platform::windows {

/// While it lives, the system does not sleep for want of input
/// (SetThreadExecutionState: ES_CONTINUOUS | ES_SYSTEM_REQUIRED on this
/// thread); as it ends, the thread's request is withdrawn.
class KeepAwake {
 public:
  KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake();
};

/// This process's console as it is now.
ConsoleFacts ReadConsoleFacts();

/// Writes `prompt` on standard output and waits until a key is pressed in
/// the console, or a stop request arrives (the window's closing among them).
void WaitForKey(std::u16string_view prompt);

}  // namespace platform::windows

#include "platform/windows/session.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// The request is this thread's: what SetThreadExecutionState gives back as
// the state before it tells what KeepAwake left.
TEST(WindowsSession, KeepAwakeHoldsTheSystemUpWhileItLives) {
  {
    const platform::windows::KeepAwake awake;
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
              static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
  }
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
}

}  // namespace

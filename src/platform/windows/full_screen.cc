// The live view's terminal on Windows: not taken yet, so the soak keeps its
// status line in a console (the view's drawing is the same on every OS; this
// edge is what is missing).

#include "platform/full_screen.h"

#include <windows.h>

namespace platform {

bool FullScreenPossible() { return false; }

std::unique_ptr<FullScreen> FullScreen::Take() { return nullptr; }

void LeaveResizesToTheView() {}

void RequestOperatorStop() { GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0); }

}  // namespace platform

// The Windows entry point: the wide command line as split by the runtime.

#include "platform/entry.h"

#include "platform/windows/support.h"

int wmain(int argc, wchar_t** argv) { return platform::Enter(argc, argv, platform::windows::FromWide); }

#include <string>
#include <vector>

#include "platform/windows/session.h"
#include "soak/app/soak.h"
#include "utf8.h"

// The command line as UTF-16, each argument handed on as UTF-8. The machine
// is kept awake while the soak runs; a window that was the soak's alone (a
// double-click in Explorer) stays open until a key is pressed, so that its
// verdict can be read.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::u16string wide(reinterpret_cast<const char16_t*>(argv[i]));
    arguments.push_back(utf8::ToBytes(wide));
  }
  int status = 0;
  {
    const platform::windows::KeepAwake awake;
    status = soak::Main(arguments);
  }
  if (platform::windows::WaitsForKey(platform::windows::ReadConsoleFacts()))
    platform::windows::WaitForKey(u"Press any key to close this window.");
  return status;
}

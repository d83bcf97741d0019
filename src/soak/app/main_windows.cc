#include <string>
#include <vector>

#include "soak/app/soak.h"
#include "utf8.h"

// The command line as UTF-16, each argument handed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::u16string wide(reinterpret_cast<const char16_t*>(argv[i]));
    arguments.push_back(utf8::ToBytes(wide));
  }
  return soak::Main(arguments);
}

// The Windows entry point: the wide command line as split by the runtime,
// whose wide strings are UTF-16 already.

#include <cwchar>

#include "front_end/entry.h"

int wmain(int argc, wchar_t** argv) {
  return front_end::Enter(argc, argv, [](const wchar_t* text) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");
    return std::u16string(text, text + std::wcslen(text));
  });
}

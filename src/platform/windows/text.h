#pragma once

// UTF-16 between the program's text and Win32's wide strings: on Windows both
// are 16-bit code units, so this is a copy, not a conversion.

#include <string>
#include <string_view>

namespace platform::windows {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

inline std::wstring Wide(std::u16string_view text) { return {text.begin(), text.end()}; }

inline std::u16string FromWide(std::wstring_view text) { return {text.begin(), text.end()}; }

}  // namespace platform::windows

#pragma once

#include <algorithm>
#include <string>
#include <string_view>

/// True for the ASCII white space: blank, tab, line feed, vertical tab, form
/// feed and carriage return.
constexpr bool IsAsciiWhiteSpace(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

/// `c` with an ASCII capital turned into its small letter; every other code
/// unit unchanged.
constexpr char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

/// `text` with its ASCII capitals turned into small letters.
inline std::u16string AsciiLower(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) c = AsciiLower(c);
  return lower;
}

/// True when `a` and `b` are equal once ASCII letter case is set aside;
/// nothing else is folded.
constexpr bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return std::ranges::equal(a, b, [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

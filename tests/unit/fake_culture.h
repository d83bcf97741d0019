/*
 * Gives tests and fuzz targets a culture whose results don't depend on the machine's locale or an
 * ICU library.
 */
#pragma once

#include <algorithm>

#include "platform/culture.h"

// A culture with ASCII casing and the sign texts it is given.
class FakeCulture final : public platform::Culture {
 public:
  explicit FakeCulture(platform::NumberSigns signs = {u"+", u"-"}) : signs_(std::move(signs)) {}

  std::u16string ToLower(std::u16string_view text) const override {
    std::u16string lower(text);
    // Only A to Z change: C (67) plus 32 is c (99). Other characters, such as U+0130, stay as they
    // are.
    std::ranges::transform(lower, lower.begin(),
                           [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; });
    return lower;
  }
  bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const override {
    return ToLower(a) == ToLower(b);
  }
  platform::NumberSigns Signs() const override { return signs_; }

 private:
  platform::NumberSigns signs_;
};

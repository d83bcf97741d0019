#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace soak {

/// `value` with `decimals` digits after a '.', whatever the culture, never
/// "-0". A value that is not finite is written as "0", one beyond 1e18 as 1e18.
inline std::string FixedText(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  value = std::clamp(value, -1e18, 1e18);
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  std::string text(buffer.data(), result.ptr);
  if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-') text.erase(0, 1);
  return text;
}

}  // namespace soak

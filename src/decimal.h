#pragma once

#include <cstdint>
#include <string>

/// `value` in decimal with ASCII digits, a '-' before a negative one; no
/// culture plays a part.
inline std::u16string Decimal(std::int64_t value) {
  const std::string digits = std::to_string(value);
  return {digits.begin(), digits.end()};
}

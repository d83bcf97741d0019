#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace soak {

/// A length of time, or none: until stopped.
struct Duration {
  bool forever = false;
  std::int64_t milliseconds = 0;  // > 0 unless forever
};

/// The longest duration accepted: 366 days.
inline constexpr std::int64_t kMaxMilliseconds = 366LL * 24 * 3600 * 1000;

/// Reads a duration: whole seconds ("90"), or a whole number with one unit,
/// "ms", "s", "m", "h" or "d" ("90s", "10m", "2h"); "forever" when
/// `allow_forever`. Positive and at most kMaxMilliseconds; no blanks, signs or
/// fractions. Nothing for any other text.
std::optional<Duration> ParseDuration(std::string_view text, bool allow_forever);

/// The duration as a person reads it: "90 s", "10 min", "2 h", "forever".
std::string FormatDuration(const Duration& duration);

}  // namespace soak

#include "soak/rules/duration.h"

#include <array>
#include <charconv>
#include <utility>

namespace soak {
namespace {

struct Unit {
  std::string_view suffix;  // as written after the number
  std::string_view shown;   // as FormatDuration writes it
  std::int64_t milliseconds;
};

// "ms" before "s", which ends it too.
constexpr std::array<Unit, 5> kUnits = {{
    {"d", "d", 24LL * 3600 * 1000},
    {"h", "h", 3600LL * 1000},
    {"m", "min", 60LL * 1000},
    {"ms", "ms", 1},
    {"s", "s", 1000},
}};

std::optional<std::int64_t> Digits(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view text, bool allow_forever) {
  if (text == "forever") {
    if (!allow_forever) return std::nullopt;
    return Duration{.forever = true};
  }
  std::string_view number = text;
  std::int64_t scale = 1000;  // a bare number is seconds
  for (const Unit& unit : kUnits) {
    if (text.ends_with(unit.suffix)) {
      number = text.substr(0, text.size() - unit.suffix.size());
      scale = unit.milliseconds;
      break;
    }
  }
  const auto value = Digits(number);
  if (!value || *value <= 0 || *value > kMaxMilliseconds / scale) return std::nullopt;
  return Duration{.milliseconds = *value * scale};
}

std::string FormatDuration(const Duration& duration) {
  if (duration.forever) return "forever";
  // The largest unit that the length is a whole number of.
  std::pair<std::int64_t, std::string_view> best{duration.milliseconds, "ms"};
  for (const Unit& unit : kUnits) {
    if (duration.milliseconds % unit.milliseconds == 0 && unit.milliseconds > 1 &&
        duration.milliseconds / unit.milliseconds < best.first) {
      best = {duration.milliseconds / unit.milliseconds, unit.shown};
    }
  }
  return std::to_string(best.first) + " " + std::string(best.second);
}

}  // namespace soak

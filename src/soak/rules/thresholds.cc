#include "soak/rules/thresholds.h"

#include <algorithm>

namespace soak {
namespace {

constexpr std::int64_t kMaxDefaultBaselineMs = 5LL * 60 * 1000;

}  // namespace

Duration DefaultBaseline(const Duration& duration, std::int64_t interval_ms) {
  // The fewest intervals win over the five minutes: a rate over fewer is no baseline.
  const std::int64_t tenth = duration.forever ? kMaxDefaultBaselineMs : duration.milliseconds / 10;
  std::int64_t baseline =
      std::max(std::min(tenth, kMaxDefaultBaselineMs), kMinBaselineIntervals * interval_ms);
  if (!duration.forever) baseline = std::min(baseline, duration.milliseconds);
  return {.milliseconds = baseline};
}

Duration WindowOf(const Thresholds& thresholds) {
  return thresholds.window.value_or(Duration{.milliseconds = kDefaultWindowMs});
}

std::optional<double> ParsePercent(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) || text.size() > 12) {
    return std::nullopt;
  }
  double value = 0;
  for (const char c : whole) value = value * 10 + (c - '0');
  double scale = 1;
  for (const char c : fraction) value += (c - '0') * (scale /= 10);
  if (value > 100) return std::nullopt;
  return value / 100;
}

}  // namespace soak

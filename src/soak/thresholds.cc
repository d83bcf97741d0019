#include "soak/thresholds.h"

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

}  // namespace soak

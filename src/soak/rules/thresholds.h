#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "soak/rules/duration.h"

namespace soak {

/// What a soak is judged by. Made in code, it holds the defaults of the
/// options that set it (OwnOptions()).
struct Thresholds {
  double min_busy = 0.90;       // busy share net of steal below which a processor fails
  double max_rate_drop = 0.10;  // share by which the work rate may fall below its baseline
  // Share by which the work rate may fall below its peers' median: healthy
  // peers ran within 1.1 % of theirs quiet, 1.7 % beside stress-ng and 3 %
  // in a guest (the widest spread seen); 8 % is more than 2.5 times that,
  // and catches a core a tenth slower than its peers from the start.
  double max_peer_gap = 0.08;
  std::optional<Duration>
      baseline;                    // the first part of the soak that sets the baseline; nothing: the default
  std::optional<Duration> window;  // the stretch busy and the rate are judged over; nothing: the default
};

/// The window's default: a 10 s stall reads at most 67 % busy in the window
/// that holds it (a 10 s half share 83 %), below any threshold people set,
/// while an idle or busy VM's 30 s never drops near it.
inline constexpr std::int64_t kDefaultWindowMs = 30'000;

/// The fewest intervals a baseline holds: its rate is judged against the rest.
inline constexpr std::int64_t kMinBaselineIntervals = 5;

/// The length of the baseline for a soak of `duration` when none is given:
/// a tenth of it, at most 5 min, but at least kMinBaselineIntervals intervals
/// (which win over the 5 min), and never more than the soak; 5 min (or those
/// intervals) for forever. So every soak of twice those intervals or more
/// (10 s at the 1 s interval) has a baseline and a rest to judge the rate by.
Duration DefaultBaseline(const Duration& duration, std::int64_t interval_ms);

/// The window: `window` where given, else kDefaultWindowMs.
Duration WindowOf(const Thresholds& thresholds);

/// A percentage from 0 to 100 as a share: digits with at most one decimal
/// point, and an optional '%'; no sign, exponent or blank.
std::optional<double> ParsePercent(std::string_view text);

}  // namespace soak

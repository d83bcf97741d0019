#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/duration.h"
#include "soak/listen_address.h"

namespace soak {

/// What a soak is judged by.
struct Thresholds {
  double min_busy = 0.90;       // busy share net of steal below which a processor fails
  double max_rate_drop = 0.10;  // share by which the work rate may fall below its baseline
  double max_peer_gap = 0.25;   // share by which the work rate may fall below its peers' median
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

/// A soak as its command line asks for it.
struct Options {
  std::string program;                      // --program, or empty: the Heatspindle beside the soak
  Duration duration;                        // DURATION
  std::vector<std::string> mode_arguments;  // MODE [ARGUMENT...], exactly as given
  std::int64_t interval_ms = 1000;          // --interval
  Thresholds thresholds;                    // --min-busy, --max-drop, --max-peer-gap, --baseline, --window
  std::string report_path;                  // --report FILE (JSON)
  std::string csv_path;                     // --csv FILE
  std::string plot_path;                    // --plot FILE.svg
  std::string message_path;  // --message FILE: the short summary (Kubernetes' termination message)
  // The metrics: --metrics FILE.prom, rewritten every interval; --listen HOST:PORT, served at /metrics.
  std::string metrics_path;
  std::optional<ListenAddress> listen;
};

/// --help and --version.
enum class Query { kHelp, kVersion };

/// A command line that cannot be run: one line naming the problem.
struct UsageError {
  std::string line;
  Options options;  // as far as they were read: --message takes the line too
};

/// Reads the soak's arguments (program name excluded). Options come only
/// before DURATION, as `--opt VALUE` or `--opt=VALUE` (the last of a repeated
/// one counts; no abbreviations; `--` ends them); everything from MODE on
/// belongs to the program, untouched; but while the program is the
/// Heatspindle beside the soak (no --program), one of the soak's own option
/// names after MODE is an error (it was meant for the soak). --help (or -h) and --version win over any
/// problem in the options before them or after; otherwise the first problem
/// is the error. A percentage is digits with at most one decimal point and an
/// optional '%', from 0 to 100 (`92.5` is 0.925). The interval is at least
/// 100 ms; a baseline holds at least kMinBaselineIntervals intervals and is
/// shorter than the soak; a window is at least two intervals.
std::variant<Options, Query, UsageError> ParseOptions(const std::vector<std::string>& arguments);

/// A percentage from 0 to 100 as a share: digits with at most one decimal
/// point, and an optional '%'; no sign, exponent or blank.
std::optional<double> ParsePercent(std::string_view text);

/// The help text, ending with a newline.
std::string HelpText();

/// The length of the baseline for a soak of `duration` when none is given:
/// a tenth of it, at most 5 min, but at least kMinBaselineIntervals intervals
/// (which win over the 5 min), and never more than the soak; 5 min (or those
/// intervals) for forever. So every soak of twice those intervals or more
/// (10 s at the 1 s interval) has a baseline and a rest to judge the rate by.
Duration DefaultBaseline(const Duration& duration, std::int64_t interval_ms);

/// The window: `window` where given, else kDefaultWindowMs.
Duration WindowOf(const Thresholds& thresholds);

}  // namespace soak

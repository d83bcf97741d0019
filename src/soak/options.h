#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "soak/duration.h"

namespace soak {

/// What a soak is judged by.
struct Thresholds {
  double min_busy = 0.90;       // busy share net of steal below which a processor fails
  double max_rate_drop = 0.10;  // share by which the work rate may fall below its baseline
  std::optional<Duration>
      baseline;  // the first part of the soak that sets the baseline; nothing: the default
};

/// A soak as its command line asks for it.
struct Options {
  std::string program;                      // --program, or empty: the Heatspindle beside the soak
  Duration duration;                        // DURATION
  std::vector<std::string> mode_arguments;  // MODE [ARGUMENT...], exactly as given
  std::int64_t interval_ms = 1000;          // --interval
  Thresholds thresholds;                    // --min-busy, --max-drop, --baseline
  std::string report_path;                  // --report FILE (JSON)
  std::string csv_path;                     // --csv FILE
  std::string plot_path;                    // --plot FILE.svg
  std::string message_path;  // --message FILE: the short summary (Kubernetes' termination message)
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
/// 100 ms; a baseline is at least one interval and shorter than the soak.
std::variant<Options, Query, UsageError> ParseOptions(const std::vector<std::string>& arguments);

/// The help text, ending with a newline.
std::string HelpText();

/// The length of the baseline for a soak of `duration` when none is given:
/// a tenth of it, at most 5 min, but at least 2 intervals (which win over the
/// 5 min), and never more than the soak (a soak that short has no later part,
/// and its work rate is not judged); 5 min (or 2 intervals) for forever.
Duration DefaultBaseline(const Duration& duration, std::int64_t interval_ms);

}  // namespace soak

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/rules/duration.h"
#include "soak/rules/thresholds.h"

namespace soak {

/// A soak as its command line asks for it. ParseOptions starts from the
/// defaults of OwnOptions(); one made in code holds the same (a test holds
/// them together).
struct Options {
  std::string program;                       // --program, or empty: the Heatspindle beside the soak
  Duration duration;                         // DURATION
  std::vector<std::string> mode_arguments;   // MODE [ARGUMENT...], exactly as given
  std::int64_t interval_ms = 1000;           // --interval
  std::int64_t start_limit_ms = 30'000;      // --start-limit
  bool live = true;                          // --live: the full-screen view on a terminal
  Thresholds thresholds;                     // --min-busy, --max-drop, --max-peer-gap, --baseline, --window
  std::optional<Duration> keep_serving;      // --keep-serving; nothing: the listener ends with the soak
  bool fail_on_node_machine_checks = false;  // --node-machine-checks fail
  // The values of the outputs' options, mostly files: "--report" -> "soak.json".
  std::map<std::string, std::string, std::less<>> files;

  /// The value given for `option`, or empty.
  std::string FileOf(std::string_view option) const;
};

/// An option of an output: "--report", "FILE", and its help, a line of at
/// most 56 characters each ('\n' between them). Its value names the output's
/// file, unless it has a `check`: then it is some other value (--listen
/// HOST:PORT), and `check` gives the usage problem with it, or nothing.
struct OutputOption {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::optional<std::string> (*check)(std::string_view option, const std::string& value) = nullptr;

  bool NamesFile() const { return check == nullptr; }
};

/// One of the soak's own options, all of which take a value: "--interval",
/// "DUR", its help (lines of at most 56 characters, '\n' between them), its
/// default as it would be given ("1s"; the help shows it as [default: 1s]),
/// and how its value is read into the options: nothing, or what is wrong with
/// it ("is not a duration ..."). An empty default: the option has no value of
/// its own then (the help says what is done instead).
struct OwnOption {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::string_view default_value;
  std::optional<std::string> (*apply)(const std::string& value, Options& options);
};

/// The soak's own options, in the order of the help.
std::span<const OwnOption> OwnOptions();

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
/// 100 ms; the start limit at least 1 s; a baseline holds at least
/// kMinBaselineIntervals intervals and is shorter than the soak; a window is
/// at least two intervals. `files`: the options that name an output's file,
/// besides the soak's own.
std::variant<Options, Query, UsageError> ParseOptions(const std::vector<std::string>& arguments,
                                                      std::span<const OutputOption> files);

/// The help text, ending with a newline; the `files` options in their order.
std::string HelpText(std::span<const OutputOption> files);

}  // namespace soak

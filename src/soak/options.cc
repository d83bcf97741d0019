#include "soak/options.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace soak {
namespace {

constexpr std::int64_t kMinIntervalMs = 100;
constexpr std::int64_t kMaxDefaultBaselineMs = 5LL * 60 * 1000;

UsageError Problem(const std::string& what) {
  UsageError error;
  error.line = "heatspindle-soak: " + what;
  return error;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The options that take a value, and what the value is.
struct ValueOption {
  std::string_view name;
  std::string_view value_name;
};
constexpr std::array<ValueOption, 13> kValueOptions = {{
    {"--program", "PATH"},
    {"--interval", "DUR"},
    {"--baseline", "DUR"},
    {"--window", "DUR"},
    {"--min-busy", "PERCENT"},
    {"--max-drop", "PERCENT"},
    {"--max-peer-gap", "PERCENT"},
    {"--report", "FILE"},
    {"--csv", "FILE"},
    {"--plot", "FILE.svg"},
    {"--message", "FILE"},
    {"--metrics", "FILE.prom"},
    {"--listen", "HOST:PORT"},
}};

// Puts the value of option `name` (one of kValueOptions) into `options`; or the problem.
std::optional<UsageError> Apply(std::string_view name, const std::string& value, Options& options) {
  const std::string named = std::string(name) + " " + Quoted(value);
  if (name == "--interval" || name == "--baseline" || name == "--window") {
    const auto duration = ParseDuration(value, false);
    if (!duration) return Problem(named + " is not a duration (500ms, 1s, 90, 10m, 2h)");
    if (name == "--interval") {
      options.interval_ms = duration->milliseconds;
    } else {
      (name == "--baseline" ? options.thresholds.baseline : options.thresholds.window) = duration;
    }
  } else if (name == "--min-busy" || name == "--max-drop" || name == "--max-peer-gap") {
    const auto share = ParsePercent(value);
    if (!share) return Problem(named + " is not a percentage from 0 to 100");
    (name == "--min-busy"   ? options.thresholds.min_busy
     : name == "--max-drop" ? options.thresholds.max_rate_drop
                            : options.thresholds.max_peer_gap) = *share;
  } else if (name == "--listen") {
#ifdef _WIN32
    return Problem("--listen is not available on Windows (--metrics FILE.prom is)");
#else
    options.listen = ParseListenAddress(value);
    if (!options.listen)
      return Problem(named + " is not HOST:PORT (127.0.0.1:9810, [::1]:9810, or :9810 for every address)");
#endif
  } else {
    std::string Options::*const path = name == "--program"   ? &Options::program
                                       : name == "--metrics" ? &Options::metrics_path
                                       : name == "--report"  ? &Options::report_path
                                       : name == "--csv"     ? &Options::csv_path
                                       : name == "--plot"    ? &Options::plot_path
                                                             : &Options::message_path;
    options.*path = value;
  }
  return std::nullopt;
}

// The first of the soak's own options among `arguments`: as a name alone, or
// --name=VALUE.
std::optional<std::string> OwnOptionIn(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const std::string_view name = std::string_view(argument).substr(0, argument.find('='));
    const bool own = argument == "-h" ||
                     ((name == "--help" || name == "--version" ||
                       std::ranges::find(kValueOptions, name, &ValueOption::name) != kValueOptions.end()) &&
                      argument.starts_with("--"));
    if (own) return std::string(name);
  }
  return std::nullopt;
}

// The checks between options and the duration, once all are read.
std::optional<UsageError> CheckTogether(const Options& options) {
  const Duration interval{.milliseconds = options.interval_ms};
  if (options.interval_ms < kMinIntervalMs) {
    return Problem("--interval " + FormatDuration(interval) + " is below 100 ms");
  }
  if (const auto& baseline = options.thresholds.baseline) {
    if (!options.duration.forever && baseline->milliseconds >= options.duration.milliseconds) {
      return Problem("--baseline " + FormatDuration(*baseline) + " is not shorter than the soak (" +
                     FormatDuration(options.duration) + ")");
    }
    const Duration fewest{.milliseconds = kMinBaselineIntervals * options.interval_ms};
    if (baseline->milliseconds < fewest.milliseconds) {
      return Problem("--baseline " + FormatDuration(*baseline) + " is shorter than " +
                     std::to_string(kMinBaselineIntervals) + " intervals (" + FormatDuration(fewest) + ")");
    }
  }
  if (const auto& window = options.thresholds.window) {
    if (window->milliseconds < 2 * options.interval_ms) {
      return Problem("--window " + FormatDuration(*window) + " is shorter than two intervals (" +
                     FormatDuration(Duration{.milliseconds = 2 * options.interval_ms}) + ")");
    }
  }
  return std::nullopt;
}

}  // namespace

// A percentage from 0 to 100 as a share: digits with at most one decimal
// point, and an optional '%'; no sign, exponent or blank.
std::optional<double> ParsePercent(std::string_view text) {
  // Takes off one sign only; in \"50%%\" the second one stays and fails the digit check.
  if (text.ends_with('%')) text.remove_suffix(1);
  // Splits at the first point, so a second one lands in the fraction and is refused there:
  // \"1.2.3\" leaves \"2.3\".
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  // A lone point has no digit on either side and is refused, while \"5.\" and \".5\" pass. all_of
  // is true for an empty part, which is why emptiness has its own test. The limit of 12 characters
  // counts the point but not the '%'.
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) || text.size() > 12) {
    return std::nullopt;
  }
  double value = 0;
  for (const char c : whole) value = value * 10 + (c - '0');
  double scale = 1;
  // The scale is divided before it is used, so the first digit counts tenths: \"92.5\" gives 92 +
  // 5 * 0.1 = 92.5, a share of 0.925.
  for (const char c : fraction) value += (c - '0') * (scale /= 10);
  if (value > 100) return std::nullopt;
  return value / 100;
}

std::variant<Options, Query, UsageError> ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  // The first problem is kept while the rest of the options are still read:
  // --help or --version anywhere before DURATION wins over it.
  std::optional<UsageError> problem;
  const auto note = [&problem](std::optional<UsageError> found) {
    if (found && !problem) problem = std::move(found);
  };
  std::size_t next = 0;
  for (; next < arguments.size(); ++next) {
    const std::string& argument = arguments[next];
    if (argument == "--") {
      ++next;
      break;
    }
    if (argument.size() < 2 || argument.front() != '-') break;  // DURATION

    const std::size_t equals = argument.starts_with("--") ? argument.find('=') : std::string::npos;
    const std::string name = argument.substr(0, equals);
    const std::optional<std::string> attached =
        equals == std::string::npos ? std::nullopt : std::optional(argument.substr(equals + 1));
    if (name == "--help" || name == "-h" || name == "--version") {
      if (attached) {
        note(Problem("option " + Quoted(name) + " takes no value"));
        continue;
      }
      return name == "--version" ? Query::kVersion : Query::kHelp;
    }
    const auto* option = std::ranges::find(kValueOptions, name, &ValueOption::name);
    if (option == kValueOptions.end()) {
      note(Problem("unknown option " + Quoted(name)));
      continue;
    }
    const auto missing = [&] {
      return Problem("option " + Quoted(name) + " needs a value (" + std::string(option->value_name) + ")");
    };
    if (!attached && next + 1 >= arguments.size()) {
      note(missing());
      continue;
    }
    const std::string& value = attached ? *attached : arguments[++next];
    note(value.empty() ? missing() : Apply(name, value, options));
  }
  if (problem) {
    problem->options = options;
    return *problem;
  }
  const auto failed = [&options](UsageError error) {
    error.options = options;
    return error;
  };

  if (next >= arguments.size()) return failed(Problem("missing DURATION and MODE (see --help)"));
  const auto duration = ParseDuration(arguments[next], true);
  if (!duration) {
    return failed(Problem(Quoted(arguments[next]) + " is not a duration (90, 90s, 10m, 2h, forever)"));
  }
  options.duration = *duration;
  if (++next >= arguments.size())
    return failed(Problem("missing MODE after DURATION (count N, core I or cores I...)"));
  options.mode_arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  if (options.program.empty()) {
    if (auto own = OwnOptionIn(options.mode_arguments)) {
      return failed(Problem("option " + Quoted(*own) + " after MODE: options come before DURATION"));
    }
  }
  if (auto together = CheckTogether(options)) return failed(*together);
  return options;
}

std::string HelpText() {
  return R"(Usage: heatspindle-soak [OPTION...] DURATION MODE [ARGUMENT...]
       heatspindle-soak compare [OPTION...] REPORT...  (see compare --help)

Runs Heatspindle with MODE [ARGUMENT...] for DURATION, watches every processor
it loads and every worker, and judges each processor: PASS, or FAIL with the
reasons.

  DURATION  90 (seconds), 90s, 500ms, 10m, 2h, 1d, or forever: until stopped,
            ending at the first processor that fails
  MODE      the program's arguments, passed on untouched: count N|all,
            core I, cores I...

Options (only before DURATION; --opt VALUE or --opt=VALUE; -- ends them; one
after MODE is an error unless --program is given):
  --program PATH      the load program [default: Heatspindle beside this one]
  --interval DUR      time between readings, at least 100ms [default: 1s]
  --baseline DUR      the first part of the soak whose work rate is the
                      baseline, at least 5 intervals [default: a tenth of
                      the soak, at least 5 intervals, at most 5m; forever: 5m]
  --window DUR        the stretch busy and the work rate are judged over:
                      every one of the soak, sliding [default: 30s]
  --min-busy PERCENT  busy share, net of steal, below which a processor fails
                      in any window [default: 90]
  --max-drop PERCENT  how far the work rate of any window after the baseline
                      may fall below the baseline's [default: 10]
  --max-peer-gap PERCENT
                      how far a processor's work rate may fall below the
                      median of its peers (the same core type with as many
                      loaded SMT siblings) [default: 25]
  --report FILE       write the report as JSON [default: none]
  --csv FILE          write every interval of every processor as CSV
                      [default: none]
  --plot FILE.svg     write a plot of busy share and work rate [default: none]
  --message FILE      write the short summary, at most 4 KiB (Kubernetes'
                      terminationMessagePath): a line for compare, then the
                      verdict line and the reasons [default: none]
  --metrics FILE.prom
                      write the figures as Prometheus metrics, rewritten every
                      interval (node_exporter's textfile collector)
                      [default: none]
  --listen HOST:PORT  serve the metrics at http://HOST:PORT/metrics while the
                      soak runs; :PORT for every address (not on Windows)
                      [default: none]
  -h, --help          print this help and exit
  --version           print the version and exit

A processor fails when one of its workers ends; when a worker may run on
other processors too, or the kernel moved it to one; when its workers are busy
less than --min-busy of its time net of steal over any window; when its work
rate over any window after the baseline is more than --max-drop below the
baseline's; when its rate is more than --max-peer-gap below its peers'; or
when it is thermally throttled. A soak shorter than a window is one window.
A rule that cannot be applied (no work count, a soak too short for a
baseline and a rest of 5 intervals each, fewer than 3 peers, no migration or
throttle count) is not judged, says why, and fails nothing. forever applies
every rule as it goes and ends at the first failure. A processor of a soak
cut short is INCOMPLETE, never PASS.

Output files are written whole when the soak ends (a temporary file renamed
into place; a device, FIFO or mounted file in place); the CSV as it goes.
--message is also written when the soak cannot start, with the reason.

Exit status:
  0  every processor passed (forever: held until its operator stopped it)
  1  a processor fell short
  2  usage: a wrong command line, an output file that cannot be written, or
     two outputs naming one file; nothing was started
  3  could not run: the program refused its arguments, did not start, or
     started no worker; or a CPU quota cannot keep every worker busy
  4  incomplete: stopped, or the load ended, before DURATION, with no
     processor failing until then
  5  an output could not be written (the verdict is still printed)
  Where several apply, 1 wins over 5, and 5 over 4.

Examples:
  heatspindle-soak 10m count all
  heatspindle-soak --report soak.json --plot soak.svg 2h cores 0 2
)";
}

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

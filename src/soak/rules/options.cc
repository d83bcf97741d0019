#include "soak/rules/options.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace soak {
namespace {

constexpr std::int64_t kMinIntervalMs = 100;
constexpr std::int64_t kMinStartLimitMs = 1000;

UsageError Problem(const std::string& what) {
  UsageError error;
  error.line = "heatspindle-soak: " + what;
  return error;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// How the values of the soak's own options are read: each into the field it
// names; nothing, or what is wrong with the value.
constexpr std::string_view kNotADuration = "is not a duration (500ms, 1s, 90, 10m, 2h)";

template <std::string Options::*kField>
std::optional<std::string> Text(const std::string& value, Options& options) {
  options.*kField = value;
  return std::nullopt;
}

template <std::int64_t Options::*kField>
std::optional<std::string> Milliseconds(const std::string& value, Options& options) {
  const auto duration = ParseDuration(value, false);
  if (!duration) return std::string(kNotADuration);
  options.*kField = duration->milliseconds;
  return std::nullopt;
}

template <std::optional<Duration> Thresholds::*kField>
std::optional<std::string> Stretch(const std::string& value, Options& options) {
  const auto duration = ParseDuration(value, false);
  if (!duration) return std::string(kNotADuration);
  options.thresholds.*kField = duration;
  return std::nullopt;
}

std::optional<std::string> KeepServing(const std::string& value, Options& options) {
  const auto duration = ParseDuration(value, true);
  if (!duration) return "is not a duration (90, 90s, 10m, 2h, forever)";
  options.keep_serving = duration;
  return std::nullopt;
}

template <bool Options::*kField>
std::optional<std::string> OnOff(const std::string& value, Options& options) {
  if (value != "on" && value != "off") return std::string("is neither on nor off");
  options.*kField = value == "on";
  return std::nullopt;
}

template <double Thresholds::*kField>
std::optional<std::string> Share(const std::string& value, Options& options) {
  const auto share = ParsePercent(value);
  if (!share) return "is not a percentage from 0 to 100";
  options.thresholds.*kField = *share;
  return std::nullopt;
}

// --node-machine-checks: "report" or "fail".
std::optional<std::string> NodeMachineChecks(const std::string& value, Options& options) {
  if (value != "report" && value != "fail") return "is neither report nor fail";
  options.fail_on_node_machine_checks = value == "fail";
  return std::nullopt;
}

// One row an option, in the order of the help; a new option is a row here
// and its field in Options, made with the row's default. A check of the
// value once all are read (a minimum, the baseline against the soak) is in
// CheckTogether: the last of a repeated option counts.
constexpr auto kOwnOptions = std::to_array<OwnOption>({
    {"--program", "PATH", "the load program [default: Heatspindle beside this one]", "",
     Text<&Options::program>},
    // The program's workers start and pin themselves within milliseconds;
    // under emulation or on a crowded machine it can take seconds. A program
    // that starts none in this time cannot be soaked.
    {"--start-limit", "DUR",
     "how long the load's workers may take to start and pin\nthemselves, at least 1s; past it the soak "
     "starts without\nthe missing ones",
     "30s", Milliseconds<&Options::start_limit_ms>},
    {"--interval", "DUR", "time between readings, at least 100ms and at most half\nthe window", "1s",
     Milliseconds<&Options::interval_ms>},
    // No default of its own: DefaultBaseline, by the soak's length.
    {"--baseline", "DUR",
     "the first part of the soak whose work rate is the\nbaseline, at least 5 intervals [default: a tenth "
     "of\nthe soak, at least 5 intervals, at most 5m; forever: 5m]",
     "", Stretch<&Thresholds::baseline>},
    // No default of its own: WindowOf's kDefaultWindowMs, which need not
    // hold two intervals as a window given must.
    {"--window", "DUR",
     "the stretch busy and the work rate are judged over:\nevery one of the soak, sliding [default: 30s]", "",
     Stretch<&Thresholds::window>},
    {"--min-busy", "PERCENT", "busy share, net of steal, below which a processor fails\nin any window", "90",
     Share<&Thresholds::min_busy>},
    {"--max-drop", "PERCENT",
     "how far the work rate of any window after the baseline\nmay fall below the baseline's", "10",
     Share<&Thresholds::max_rate_drop>},
    {"--max-peer-gap", "PERCENT",
     "how far a processor's work rate may fall below the\nmedian of its peers (the same core type with as "
     "many\nloaded SMT siblings)",
     "8", Share<&Thresholds::max_peer_gap>},
    // A failure is seen only if it is scraped: a soak that ends at its first
    // failure would take its listener, and the failure, with it.
    {"--keep-serving", "DUR",
     "with --listen, how long to go on serving the final\nmetrics once the soak has ended by itself; "
     "forever:\nuntil stopped [default: the listener ends with it]",
     "", KeepServing},
    {"--live", "on|off",
     "on a terminal, a full-screen view of every processor\ninstead of the status line (q stops, s sorts, ? "
     "keys);\nnever where standard output is not a terminal",
     "on", OnOff<&Options::live>},
    {"--node-machine-checks", "ACTION",
     "what a machine check of the node's own (a shared bank:\nmemory controller, last-level cache, bus) "
     "does: report\nit, or fail the soak as a whole",
     "report", NodeMachineChecks},
});

// The value's name of option `name`: one of the soak's own or of `files`; or nothing.
std::optional<std::string_view> ValueNameOf(std::string_view name, std::span<const OutputOption> files) {
  if (const auto* own = std::ranges::find(kOwnOptions, name, &OwnOption::name); own != kOwnOptions.end())
    return own->value_name;
  if (const auto file = std::ranges::find(files, name, &OutputOption::name); file != files.end())
    return file->value_name;
  return std::nullopt;
}

// Puts the value of option `name` (one of kOwnOptions or of `files`) into
// `options`; or the problem.
std::optional<UsageError> Apply(std::string_view name, const std::string& value,
                                std::span<const OutputOption> files, Options& options) {
  if (const auto* own = std::ranges::find(kOwnOptions, name, &OwnOption::name); own != kOwnOptions.end()) {
    if (auto wrong = own->apply(value, options))
      return Problem(std::string(name) + " " + Quoted(value) + " " + *wrong);
    return std::nullopt;
  }
  if (const auto file = std::ranges::find(files, name, &OutputOption::name);
      file != files.end() && !file->NamesFile()) {
    if (auto problem = file->check(name, value)) return Problem(*problem);
  }
  options.files[std::string(name)] = value;
  return std::nullopt;
}

// The options as they are when none is given: every default of kOwnOptions.
Options Defaults() {
  Options options;
  for (const OwnOption& own : kOwnOptions) {
    if (!own.default_value.empty()) own.apply(std::string(own.default_value), options);
  }
  return options;
}

// The first of the soak's own options among `arguments`: as a name alone, or
// --name=VALUE.
std::optional<std::string> OwnOptionIn(const std::vector<std::string>& arguments,
                                       std::span<const OutputOption> files) {
  for (const std::string& argument : arguments) {
    const std::string_view name = std::string_view(argument).substr(0, argument.find('='));
    const bool own =
        argument == "-h" ||
        ((name == "--help" || name == "--version" || ValueNameOf(name, files)) && argument.starts_with("--"));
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
  if (options.start_limit_ms < kMinStartLimitMs) {
    return Problem("--start-limit " + FormatDuration(Duration{.milliseconds = options.start_limit_ms}) +
                   " is below " + FormatDuration(Duration{.milliseconds = kMinStartLimitMs}));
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
  if (options.keep_serving && options.FileOf("--listen").empty())
    return Problem("--keep-serving needs --listen: there is nothing to serve");
  // A window holds at least two intervals, the default one too: a single
  // reading a window would let a stall between two readings pass unseen.
  const Duration window = WindowOf(options.thresholds);
  if (window.milliseconds < 2 * options.interval_ms) {
    if (options.thresholds.window) {
      return Problem("--window " + FormatDuration(window) + " is shorter than two intervals (" +
                     FormatDuration(Duration{.milliseconds = 2 * options.interval_ms}) + ")");
    }
    return Problem("--interval " + FormatDuration(interval) + " is longer than half the window (" +
                   FormatDuration(window) + "): a window holds at least two intervals");
  }
  return std::nullopt;
}

}  // namespace

std::span<const OwnOption> OwnOptions() { return kOwnOptions; }

std::string Options::FileOf(std::string_view option) const {
  const auto found = files.find(option);
  return found == files.end() ? std::string() : found->second;
}

std::variant<Options, Query, UsageError> ParseOptions(const std::vector<std::string>& arguments,
                                                      std::span<const OutputOption> files) {
  Options options = Defaults();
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
    const std::optional<std::string_view> value_name = ValueNameOf(name, files);
    if (!value_name) {
      note(Problem("unknown option " + Quoted(name)));
      continue;
    }
    const auto missing = [&] {
      return Problem("option " + Quoted(name) + " needs a value (" + std::string(*value_name) + ")");
    };
    if (!attached && next + 1 >= arguments.size()) {
      note(missing());
      continue;
    }
    const std::string& value = attached ? *attached : arguments[++next];
    note(value.empty() ? missing() : Apply(name, value, files, options));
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
    if (auto own = OwnOptionIn(options.mode_arguments, files)) {
      return failed(Problem("option " + Quoted(*own) + " after MODE: options come before DURATION"));
    }
  }
  if (auto together = CheckTogether(options)) return failed(*together);
  return options;
}

namespace {

// An option's lines of the help: the help from column 22, on the next line
// where the option's own text reaches it.
std::string OptionHelp(std::string_view name, std::string_view value_name, std::string_view help) {
  constexpr std::size_t kHelpColumn = 22;
  const std::string indent(kHelpColumn, ' ');
  std::string head = "  " + std::string(name) + " " + std::string(value_name);
  head += head.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - head.size(), ' ') : "\n" + indent;
  std::string lines;
  for (const char c : help) lines += c == '\n' ? "\n" + indent : std::string(1, c);
  return head + lines + "\n";
}

// The help's lines of the soak's own options, then of `files`. A default is
// added to the last line of its help, or below it where that line would pass
// 56 characters.
std::string OptionsHelp(std::span<const OutputOption> files) {
  constexpr std::size_t kHelpWidth = 56;
  std::string text;
  for (const OwnOption& own : kOwnOptions) {
    std::string help(own.help);
    if (!own.default_value.empty()) {
      const std::string shown = "[default: " + std::string(own.default_value) + "]";
      const std::size_t newline = help.rfind('\n');
      const std::size_t last_line = help.size() - (newline == std::string::npos ? 0 : newline + 1);
      help += last_line + 1 + shown.size() <= kHelpWidth ? " " + shown : "\n" + shown;
    }
    text += OptionHelp(own.name, own.value_name, help);
  }
  for (const OutputOption& file : files) text += OptionHelp(file.name, file.value_name, file.help);
  return text;
}

}  // namespace

std::string HelpText(std::span<const OutputOption> files) {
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
)" + OptionsHelp(files) +
         R"(  -h, --help          print this help and exit
  --version           print the version and exit

A processor fails when one of its workers ends; when a worker may run on
other processors too, or the kernel moved it to one; when its workers are busy
less than --min-busy of its time net of steal over any window; when its work
rate over any window after the baseline is more than --max-drop below the
baseline's; when its rate is more than --max-peer-gap below its peers'; when
it is thermally throttled; or when it computed a wrong result: its workers
check their work every 1024 passes, a known answer and a repeat of a pass,
bit for bit (computed); or when its core raises a machine check (Linux:
the kernel's mce records, as root; Windows: WHEA's). A machine check of the
node (memory controller, shared cache, bus) fails no processor: it is
reported. A soak shorter than a window is one window.
A rule that cannot be applied (no work count, a soak too short for a
baseline and a rest of 5 intervals each, fewer than 3 peers, no migration or
throttle count, a program that takes no pass page) is not judged, says why,
and fails nothing. forever applies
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

}  // namespace soak

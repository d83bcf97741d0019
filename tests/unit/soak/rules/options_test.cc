#include "soak/rules/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "soak/outputs/registry.h"
#include "soak/rules/watch.h"

namespace {

using soak::Options;
using soak::Query;
using soak::UsageError;

using Arguments = std::vector<std::string>;

std::string Shown(const Arguments& arguments) {
  std::string shown;
  for (const auto& argument : arguments) shown += "[" + argument + "]";
  return shown;
}

Options Parsed(const Arguments& arguments) {
  auto parsed = soak::ParseOptions(arguments, soak::OutputOptions());
  if (const auto* error = std::get_if<UsageError>(&parsed)) ADD_FAILURE() << error->line;
  if (!std::holds_alternative<Options>(parsed)) return {};
  return std::get<Options>(parsed);
}

TEST(Options, Defaults) {
  const Options options = Parsed({"10m", "count", "all"});
  EXPECT_FALSE(options.duration.forever);
  EXPECT_EQ(options.duration.milliseconds, 600'000);
  EXPECT_EQ(options.mode_arguments, (Arguments{"count", "all"}));
  EXPECT_EQ(options.interval_ms, 1000);
  EXPECT_DOUBLE_EQ(options.thresholds.min_busy, 0.90);
  EXPECT_DOUBLE_EQ(options.thresholds.max_rate_drop, 0.10);
  EXPECT_FALSE(options.thresholds.baseline);
  EXPECT_TRUE(options.program.empty() && options.FileOf("--report").empty() &&
              options.FileOf("--csv").empty() && options.FileOf("--plot").empty() &&
              options.FileOf("--message").empty());
}

// An Options made in code holds what the command line's table gives, and
// the watch's own start-up limit.
TEST(Options, MadeInCodeAsTheTableSays) {
  const Options made;
  const Options parsed = Parsed({"1h", "count", "1"});
  EXPECT_EQ(made.program, parsed.program);
  EXPECT_EQ(made.interval_ms, parsed.interval_ms);
  EXPECT_EQ(made.start_limit_ms, parsed.start_limit_ms);
  EXPECT_EQ(parsed.start_limit_ms, soak::kStartUpLimitMs);
  EXPECT_EQ(made.thresholds.min_busy, parsed.thresholds.min_busy);
  EXPECT_EQ(made.thresholds.max_rate_drop, parsed.thresholds.max_rate_drop);
  EXPECT_EQ(made.thresholds.max_peer_gap, parsed.thresholds.max_peer_gap);
  EXPECT_FALSE(made.thresholds.baseline || parsed.thresholds.baseline);
  EXPECT_FALSE(made.thresholds.window || parsed.thresholds.window);
}

// How long the workers may take to start: a duration of at least 1 s, the last given.
TEST(Options, StartLimit) {
  struct Case {
    Arguments options;
    std::int64_t limit_ms;  // or
    std::string line;       // the usage error
  };
  const std::vector<Case> cases = {
      {{}, 30'000, ""},
      {{"--start-limit", "1500ms"}, 1500, ""},
      {{"--start-limit=2m"}, 120'000, ""},
      {{"--start-limit", "1s"}, 1000, ""},
      {{"--start-limit", "90"}, 90'000, ""},
      {{"--start-limit", "500ms", "--start-limit", "5s"}, 5000, ""},
      {{"--start-limit", "999ms"}, 0, "--start-limit 999 ms is below 1 s"},
      {{"--start-limit", "5s", "--start-limit", "100ms"}, 0, "--start-limit 100 ms is below 1 s"},
      {{"--start-limit", "0"}, 0, "--start-limit \"0\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--start-limit", "soon"}, 0, "--start-limit \"soon\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--start-limit", "1.5s"}, 0, "--start-limit \"1.5s\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--start-limit=forever"}, 0, "--start-limit \"forever\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--start-limit="}, 0, "option \"--start-limit\" needs a value (DUR)"},
  };
  for (const auto& c : cases) {
    Arguments arguments = c.options;
    arguments.insert(arguments.end(), {"10m", "count", "1"});
    SCOPED_TRACE(Shown(arguments));
    const auto parsed = soak::ParseOptions(arguments, soak::OutputOptions());
    if (c.line.empty()) {
      ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).line;
      EXPECT_EQ(std::get<Options>(parsed).start_limit_ms, c.limit_ms);
    } else {
      ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
      EXPECT_EQ(std::get<UsageError>(parsed).line, "heatspindle-soak: " + c.line);
    }
  }
}

TEST(Options, GoodLines) {
  struct Case {
    Arguments arguments;
    std::function<void(const Options&)> check;
  };
  const std::vector<Case> cases = {
      {{"5s", "cores", "3", "-1"},
       [](const Options& o) {
         EXPECT_EQ(o.mode_arguments, (Arguments{"cores", "3", "-1"}));
         EXPECT_FALSE(o.keep_serving);
       }},
#ifndef _WIN32
      {{"--listen", ":9810", "--keep-serving", "10m", "forever", "count", "all"},
       [](const Options& o) {
         ASSERT_TRUE(o.keep_serving);
         EXPECT_EQ(o.keep_serving->milliseconds, 600'000);
       }},
      {{"--keep-serving=forever", "--listen", "127.0.0.1:9810", "5s", "count", "1"},
       [](const Options& o) {
         ASSERT_TRUE(o.keep_serving);
         EXPECT_TRUE(o.keep_serving->forever);
       }},
#endif
      // With --program, what follows MODE is the program's, the soak's own option names too.
      {{"--program", "p", "5s", "--report", "x"},
       [](const Options& o) {
         EXPECT_EQ(o.mode_arguments, (Arguments{"--report", "x"}));
         EXPECT_TRUE(o.FileOf("--report").empty());
       }},
      {{"--program=p", "5s", "count", "--help"},
       [](const Options& o) { EXPECT_EQ(o.mode_arguments.back(), "--help"); }},
      {{"5s", "cores", "3", "--reports", "-x", "--"},
       [](const Options& o) { EXPECT_EQ(o.mode_arguments.size(), 5U); }},
      {{"--", "5s", "core", "0"}, [](const Options& o) { EXPECT_EQ(o.duration.milliseconds, 5000); }},
      {{"--report", "--", "5s", "core", "0"},
       [](const Options& o) { EXPECT_EQ(o.FileOf("--report"), "--"); }},
      {{"forever", "count", "2"}, [](const Options& o) { EXPECT_TRUE(o.duration.forever); }},
      {{"--program", "/opt/h/Heatspindle", "--interval=250ms", "1h", "core", "1"},
       [](const Options& o) {
         EXPECT_EQ(o.program, "/opt/h/Heatspindle");
         EXPECT_EQ(o.interval_ms, 250);
       }},
      {{"--min-busy", "92.5", "--max-drop=5", "1h", "count", "1"},
       [](const Options& o) {
         EXPECT_DOUBLE_EQ(o.thresholds.min_busy, 0.925);
         EXPECT_DOUBLE_EQ(o.thresholds.max_rate_drop, 0.05);
       }},
      {{"--min-busy=100", "--max-drop", "0", "1h", "count", "1"},
       [](const Options& o) {
         EXPECT_DOUBLE_EQ(o.thresholds.min_busy, 1.0);
         EXPECT_DOUBLE_EQ(o.thresholds.max_rate_drop, 0.0);
       }},
      {{"--min-busy", "90%", "--max-drop", ".5", "1h", "count", "1"},
       [](const Options& o) {
         EXPECT_DOUBLE_EQ(o.thresholds.min_busy, 0.90);
         EXPECT_DOUBLE_EQ(o.thresholds.max_rate_drop, 0.005);
       }},
      {{"--baseline", "2m", "10m", "count", "1"},
       [](const Options& o) { EXPECT_EQ(o.thresholds.baseline->milliseconds, 120'000); }},
      {{"--baseline", "1h", "forever", "count", "1"},
       [](const Options& o) { EXPECT_EQ(o.thresholds.baseline->milliseconds, 3'600'000); }},
      {{"--interval", "100ms", "--baseline", "500ms", "1s", "count", "1"},
       [](const Options& o) { EXPECT_EQ(o.interval_ms, 100); }},
      {{"--window", "5s", "--max-peer-gap=12.5", "1m", "count", "1"},
       [](const Options& o) {
         EXPECT_EQ(o.thresholds.window->milliseconds, 5000);
         EXPECT_DOUBLE_EQ(o.thresholds.max_peer_gap, 0.125);
       }},
      {{"--report", "r.json", "--csv=c.csv", "--plot", "p.svg", "--message", "/dev/termination-log", "1m",
        "count", "1"},
       [](const Options& o) {
         EXPECT_EQ(o.FileOf("--report"), "r.json");
         EXPECT_EQ(o.FileOf("--csv"), "c.csv");
         EXPECT_EQ(o.FileOf("--plot"), "p.svg");
         EXPECT_EQ(o.FileOf("--message"), "/dev/termination-log");
       }},
      {{"--csv=a=b", "--csv", "last.csv", "1m", "count", "1"},
       [](const Options& o) { EXPECT_EQ(o.FileOf("--csv"), "last.csv"); }},
      {{"--program=a=b", "1m", "count", "1"}, [](const Options& o) { EXPECT_EQ(o.program, "a=b"); }},
      {{"--metrics", "soak.prom", "1m", "count", "1"},
       [](const Options& o) {
         EXPECT_EQ(o.FileOf("--metrics"), "soak.prom");
         EXPECT_EQ(o.FileOf("--listen"), "");
       }},
#ifndef _WIN32
      {{"--listen=:9810", "1m", "count", "1"},
       [](const Options& o) { EXPECT_EQ(o.FileOf("--listen"), ":9810"); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.arguments));
    c.check(Parsed(c.arguments));
  }
}

TEST(Options, Queries) {
  const std::vector<std::pair<Arguments, Query>> cases = {
      {{"--help"}, Query::kHelp},
      {{"-h"}, Query::kHelp},
      {{"--version"}, Query::kVersion},
      {{"--interval", "2s", "--help", "10m", "count", "1"}, Query::kHelp},
      {{"--foo", "--version"}, Query::kVersion},
      {{"--min-busy", "120", "--help"}, Query::kHelp},
      {{"--version", "--help"}, Query::kVersion},
  };
  for (const auto& [arguments, query] : cases) {
    SCOPED_TRACE(Shown(arguments));
    const auto parsed = soak::ParseOptions(arguments, soak::OutputOptions());
    ASSERT_TRUE(std::holds_alternative<Query>(parsed));
    EXPECT_EQ(std::get<Query>(parsed), query);
  }
}

TEST(Options, BadLines) {
  const std::vector<std::pair<Arguments, std::string>> cases = {
      {{}, "missing DURATION and MODE (see --help)"},
      {{"--"}, "missing DURATION and MODE (see --help)"},
      {{"--interval", "2s"}, "missing DURATION and MODE (see --help)"},
      {{"10m"}, "missing MODE after DURATION (count N, core I or cores I...)"},
      {{"10x", "count", "1"}, "\"10x\" is not a duration (90, 90s, 10m, 2h, forever)"},
      {{"-", "count", "1"}, "\"-\" is not a duration (90, 90s, 10m, 2h, forever)"},
      {{"--", "--help", "count", "1"}, "\"--help\" is not a duration (90, 90s, 10m, 2h, forever)"},
      {{"-5", "count", "1"}, "unknown option \"-5\""},
      {{"--foo", "10m", "count", "1"}, "unknown option \"--foo\""},
      {{"--foo=1", "10m", "count", "1"}, "unknown option \"--foo\""},
      {{"--inter", "1s", "10m", "count", "1"}, "unknown option \"--inter\""},
      {{"--foo", "--bar", "10m", "count", "1"}, "unknown option \"--foo\""},
      {{"--help=yes"}, "option \"--help\" takes no value"},
#ifdef _WIN32
      {{"--listen", ":9810", "10m", "count", "1"},
       "--listen is not available on Windows (--metrics FILE.prom is)"},
#else
      {{"--listen", "9810", "10m", "count", "1"},
       "--listen \"9810\" is not HOST:PORT (127.0.0.1:9810, [::1]:9810, or :9810 for every address)"},
#endif
      {{"--listen"}, "option \"--listen\" needs a value (HOST:PORT)"},
      {{"--keep-serving", "10m", "forever", "count", "1"},
       "--keep-serving needs --listen: there is nothing to serve"},
#ifndef _WIN32
      {{"--listen", ":9810", "--keep-serving", "0s", "forever", "count", "1"},
       "--keep-serving \"0s\" is not a duration (90, 90s, 10m, 2h, forever)"},
#endif
      {{"--report"}, "option \"--report\" needs a value (FILE)"},
      {{"--report=", "10m", "count", "1"}, "option \"--report\" needs a value (FILE)"},
      {{"--program", "", "10m", "count", "1"}, "option \"--program\" needs a value (PATH)"},
      {{"--interval"}, "option \"--interval\" needs a value (DUR)"},
      {{"--interval", "10x", "10m", "count", "1"},
       "--interval \"10x\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--interval=forever", "10m", "count", "1"},
       "--interval \"forever\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--baseline", "0", "10m", "count", "1"},
       "--baseline \"0\" is not a duration (500ms, 1s, 90, 10m, 2h)"},
      {{"--interval", "50ms", "10m", "count", "1"}, "--interval 50 ms is below 100 ms"},
      {{"--interval", "99ms", "10m", "count", "1"}, "--interval 99 ms is below 100 ms"},
      {{"--baseline", "10m", "10m", "count", "1"}, "--baseline 10 min is not shorter than the soak (10 min)"},
      {{"--baseline", "1h", "10m", "count", "1"}, "--baseline 1 h is not shorter than the soak (10 min)"},
      {{"--baseline", "500ms", "10m", "count", "1"}, "--baseline 500 ms is shorter than 5 intervals (5 s)"},
      {{"--baseline", "4s", "10m", "count", "1"}, "--baseline 4 s is shorter than 5 intervals (5 s)"},
      {{"--window", "1500ms", "10m", "count", "1"}, "--window 1500 ms is shorter than two intervals (2 s)"},
      {{"--interval", "16s", "10m", "count", "1"},
       "--interval 16 s is longer than half the window (30 s): a window holds at least two intervals"},
      {{"--max-peer-gap", "x", "10m", "count", "1"},
       "--max-peer-gap \"x\" is not a percentage from 0 to 100"},
      {{"--min-busy", "120", "10m", "count", "1"}, "--min-busy \"120\" is not a percentage from 0 to 100"},
      {{"--min-busy", "100.01", "10m", "count", "1"},
       "--min-busy \"100.01\" is not a percentage from 0 to 100"},
      {{"--min-busy", "-5", "10m", "count", "1"}, "--min-busy \"-5\" is not a percentage from 0 to 100"},
      {{"--min-busy", "0.9e2", "10m", "count", "1"},
       "--min-busy \"0.9e2\" is not a percentage from 0 to 100"},
      {{"--min-busy", "9 0", "10m", "count", "1"}, "--min-busy \"9 0\" is not a percentage from 0 to 100"},
      {{"--max-drop=.", "10m", "count", "1"}, "--max-drop \".\" is not a percentage from 0 to 100"},
      {{"--max-drop=1.2.3", "10m", "count", "1"}, "--max-drop \"1.2.3\" is not a percentage from 0 to 100"},
      {{"--max-drop=nan", "10m", "count", "1"}, "--max-drop \"nan\" is not a percentage from 0 to 100"},
      {{"--max-drop=%", "10m", "count", "1"}, "--max-drop \"%\" is not a percentage from 0 to 100"},
      // The soak's own options after MODE, meant for the soak, would go to the program.
      {{"5s", "cores", "3", "--report", "x.json"},
       "option \"--report\" after MODE: options come before DURATION"},
      {{"--csv", "c", "5s", "count", "1", "--message=m"},
       "option \"--message\" after MODE: options come before DURATION"},
      {{"5s", "count", "1", "-h"}, "option \"-h\" after MODE: options come before DURATION"},
      {{"5s", "count", "--version"}, "option \"--version\" after MODE: options come before DURATION"},
      {{"5s", "--interval=1s", "count", "1"},
       "option \"--interval\" after MODE: options come before DURATION"},
  };
  for (const auto& [arguments, line] : cases) {
    SCOPED_TRACE(Shown(arguments));
    const auto parsed = soak::ParseOptions(arguments, soak::OutputOptions());
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed).line, "heatspindle-soak: " + line);
  }
}

// A usage error keeps --message as far as it was read, so that the reason
// can be written there too.
TEST(Options, UsageErrorKeepsTheMessage) {
  const std::vector<std::pair<Arguments, std::string>> cases = {
      {{"--message", "m", "--bogus", "5s", "count", "1"}, "m"},
      {{"--bogus", "--message=m", "5s", "count", "1"}, "m"},
      {{"--message", "m", "5x", "count", "1"}, "m"},
      {{"--message", "m", "--interval", "1s", "--baseline", "1h", "5s", "count", "1"}, "m"},
      {{"--message", "m", "5s", "count", "1", "--csv", "c"}, "m"},
      {{"--bogus", "5s", "count", "1"}, ""},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(Shown(arguments));
    const auto parsed = soak::ParseOptions(arguments, soak::OutputOptions());
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed).options.FileOf("--message"), message);
  }
}

TEST(Options, DefaultBaseline) {
  struct Case {
    soak::Duration soak;
    std::int64_t interval_ms;
    std::int64_t baseline_ms;
  };
  const std::vector<Case> cases = {
      {{.milliseconds = 600'000}, 1000, 60'000},     // a tenth
      {{.milliseconds = 3'600'000}, 1000, 300'000},  // at most 5 min
      {{.milliseconds = 30'000}, 1000, 5000},        // at least 5 intervals: a 30 s soak judges its rate
      {{.milliseconds = 1500}, 1000, 1500},          // never longer than the soak
      {{.milliseconds = 86'400'000}, 600'000, 3'000'000},  // 5 intervals win over 5 min
      {{.forever = true}, 1000, 300'000},
      {{.forever = true}, 200'000, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(soak::FormatDuration(c.soak) + " every " + std::to_string(c.interval_ms) + " ms");
    const soak::Duration baseline = soak::DefaultBaseline(c.soak, c.interval_ms);
    EXPECT_FALSE(baseline.forever);
    EXPECT_EQ(baseline.milliseconds, c.baseline_ms);
  }
}

// The help names every option that the parser takes, with its default, and
// every exit status; its lines fit a terminal of 80 columns.
TEST(Options, HelpText) {
  const std::string help = soak::HelpText(soak::OutputOptions());
  ASSERT_TRUE(help.ends_with("\n"));
  std::istringstream lines(help);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "Usage: heatspindle-soak [OPTION...] DURATION MODE [ARGUMENT...]");
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80U) << line;

  const std::vector<std::pair<std::string, std::string>> options = {
      {"--program", "/bin/true"}, {"--interval", "2s"}, {"--baseline", "1m"},     {"--min-busy", "80"},
      {"--max-drop", "20"},       {"--report", "r"},    {"--csv", "c"},           {"--plot", "p.svg"},
      {"--message", "m"},         {"--window", "1m"},   {"--max-peer-gap", "30"}, {"--metrics", "m.prom"},
  };
  for (const auto& [name, value] : options) {
    EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
    EXPECT_TRUE(std::holds_alternative<Options>(
        soak::ParseOptions({name, value, "1h", "count", "1"}, soak::OutputOptions())))
        << name;
  }
  for (const std::string text :
       {"[default: 1s]", "[default: 90]", "[default: 10]", "[default: 30s]", "[default: 8]", "at least 5",
        "at most 5m", "forever: 5m", "--help", "--version", "  0  ", "  1  ", "  2  ", "  3  ", "  4  ",
        "  5  ", "1 wins over 5, and 5 over 4"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

// What the soak's own options set, as text.
std::string Settings(const Options& o) {
  const auto ms = [](const std::optional<soak::Duration>& d) {
    return d ? std::to_string(d->milliseconds) : "-";
  };
  std::ostringstream text;
  text << "program=" << o.program << " interval=" << o.interval_ms << " start-limit=" << o.start_limit_ms
       << " baseline=" << ms(o.thresholds.baseline) << " window=" << ms(o.thresholds.window)
       << " min-busy=" << o.thresholds.min_busy << " max-drop=" << o.thresholds.max_rate_drop
       << " max-peer-gap=" << o.thresholds.max_peer_gap;
  return text.str();
}

// Every option of the table and of the outputs is in the help, its lines in
// order after its name and value, then its default: the one a soak takes
// when the option is not given.
TEST(Options, EveryRowIsInTheHelp) {
  struct Row {
    std::string_view name, value_name, help, default_value;
  };
  std::vector<Row> rows;
  for (const soak::OwnOption& own : soak::OwnOptions())
    rows.push_back({own.name, own.value_name, own.help, own.default_value});
  for (const soak::OutputOption& file : soak::OutputOptions())
    rows.push_back({file.name, file.value_name, file.help, ""});
  ASSERT_FALSE(soak::OwnOptions().empty() || soak::OutputOptions().empty());
  const std::string help = soak::HelpText(soak::OutputOptions());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.help.empty());
    const std::string head = "\n  " + std::string(row.name) + " " + std::string(row.value_name);
    std::size_t at = help.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(help[at + head.size()] == ' ' || help[at + head.size()] == '\n');
    std::istringstream lines{std::string(row.help)};
    for (std::string line; std::getline(lines, line);) {
      at = help.find(line, at);
      ASSERT_NE(at, std::string::npos) << line;
    }
    if (row.default_value.empty()) continue;
    const std::string shown = "[default: " + std::string(row.default_value) + "]";
    EXPECT_LT(help.find(shown, at), help.find("\n  -", at)) << shown;
    EXPECT_EQ(Settings(Parsed({std::string(row.name), std::string(row.default_value), "1h", "count", "1"})),
              Settings(Parsed({"1h", "count", "1"})));
  }
}

}  // namespace

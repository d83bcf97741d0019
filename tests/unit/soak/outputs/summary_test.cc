#include "soak/outputs/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "unit/soak/sample_results.h"

namespace {

using soak::CpuSummary;
using soak::RunInfo;
namespace samples = soak::samples;

// The cells of the table's row for `cpu` (none when it has none).
std::vector<std::string> Row(const std::string& text, std::int32_t cpu) {
  for (const std::string& line : samples::Lines(text)) {
    std::istringstream in(line);
    std::vector<std::string> cells;
    for (std::string cell; in >> cell;) cells.push_back(cell);
    if (cells.size() == 16 && cells[0] == std::to_string(cpu)) return cells;
  }
  return {};
}

TEST(SummaryText, APassingSoak) {
  EXPECT_EQ(soak::SummaryText(samples::ResultOf(samples::TenSeconds(), {samples::Held(0), samples::Held(1)})),
            "Host: box1   Ran: 10 s of 10 s (every 1 s)   Thresholds: busy >= 90% in every 30 s, passes/s "
            "down <= 10% "
            "from the first 5 s, <= 8% below peers\n"
            "\n"
            "CPU  Index  Workers  Busy %  Low win %  Steal %  Passes/s p5    p50    p95  Peer gap %  Hottest "
            "C  Lowest MHz"
            "  Throttle  Wrong  Verdict  Not judged\n"
            "  0      0        1    99.1          -      0.2        1.20M  1.23M  1.25M           -       "
            "61.0        2400"
            "         0      0     PASS  migrations,peer\n"
            "  1      1        1    99.1          -      0.2        1.20M  1.23M  1.25M           -       "
            "61.0        2400"
            "         0      0     PASS  migrations,peer\n"
            "\n"
            "Not judged on any CPU: migrations: no migration count was read for its workers\n"
            "Not judged on any CPU: peer: fewer than 3 peers (1 other CPU: alone on its core)\n"
            "\n"
            "Verdict: PASS - 2 of 2 CPUs held for 10 s; 2 rules not judged (migrations, peer)\n");
}

struct SummaryCase {
  std::string name;
  std::function<void(RunInfo&)> change;
  std::vector<CpuSummary> results;
  std::vector<std::string> lines;              // each a whole line of the text
  std::vector<std::vector<std::string>> rows;  // cells of rows, the CPU first
  std::string verdict;                         // the last line
};

TEST(SummaryText, Table) {
  CpuSummary odd_rates = samples::Held(7);
  odd_rates.rate = soak::Quantiles{999.7, 12345, 2.5e9};
  odd_rates.steal.reset();
  odd_rates.busy = 1;
  odd_rates.throttle_events.reset();
  const std::vector<SummaryCase> cases = {
      {"a CPU falls short",
       [](RunInfo&) {},
       {samples::Held(0), samples::Killed(1)},
       {"CPU 1: worker 4242 ended at 4 s (killed by signal 9)",
        "CPU 1: busy 40.0 % < 90.0 % over the whole 10 s: its worker ended at 4 s"},
       {{"1", "1", "1", "40.0", "-", "-", "0", "510k", "1.10M", "-", "-", "-", "-", "0", "FAIL",
         "migrations,peer,throttle"},
        {"0", "0", "1", "99.1", "-", "0.2", "1.20M", "1.23M", "1.25M", "-", "61.0", "2400", "0", "0", "PASS",
         "migrations,peer"}},
       "Verdict: FAIL - 1 of 2 CPUs fell short"},
      {"a CPU computed wrong",
       [](RunInfo&) {},
       {samples::Held(0), samples::ComputedWrong(1)},
       {"CPU 1: computed a wrong result 3 times (first at 12 s: a known answer of 0x1.8p+0 came back "
        "0x1.8000000000001p+0)"},
       {{"1", "1", "1", "99.1", "-", "0.2", "1.20M", "1.23M", "1.25M", "-", "61.0", "2400", "0", "3", "FAIL",
         "migrations,peer"}},
       "Verdict: FAIL - 1 of 2 CPUs fell short"},
      {"sensors missing, with their reasons",
       [](RunInfo& info) {
         info.temperature_reason = "no hwmon or thermal zone covers these CPUs";
         info.throttle_reason = "no thermal_throttle counters";
         info.times_reasons.steal = "Windows does not account steal";
       },
       {odd_rates},
       {"No temperature: no hwmon or thermal zone covers these CPUs",
        "Not judged on CPU 7: throttle: no thermal_throttle counters",
        "No steal: Windows does not account steal"},
       {{"7", "7", "1", "100.0", "-", "-", "1.00k", "12.3k", "2.50G", "-", "61.0", "2400", "-", "0", "PASS",
         "migrations,peer,throttle"}},
       "Verdict: PASS - 1 of 1 CPU held for 10 s; 3 rules not judged (migrations, peer, throttle)"},
      {"entries not loaded are listed",
       [](RunInfo& info) {
         info.notes = {"-1: a negative index starts no worker", "x: skipped"};
       },
       {samples::Held(0)},
       {"Not loaded: -1: a negative index starts no worker", "Not loaded: x: skipped",
        "Not judged on CPU 0: peer: fewer than 3 peers (0 other CPUs: alone on its core)"},
       {},
       "Verdict: PASS - 1 of 1 CPU held for 10 s; 2 rules not judged (migrations, peer)"},
      {"the OS's own numbers",
       [](RunInfo& info) { info.migrations_reason = "the kernel keeps no count"; },
       {samples::Held(0), samples::Killed(1)},
       {"CPU 1 (kernel CPU 5): busy 40.0 % < 90.0 % over the whole 10 s: its worker ended at 4 s",
        "Not judged on any CPU: migrations: the kernel keeps no count"},
       {{"5", "1", "1", "40.0", "-", "-", "0", "510k", "1.10M", "-", "-", "-", "-", "0", "FAIL",
         "migrations,peer,throttle"}},
       "Verdict: FAIL - 1 of 2 CPUs fell short"},
      {"stopped early",
       [](RunInfo& info) {
         info.stopped_by = "SIGINT";
         info.ran_s = 3.04;
       },
       {samples::Held(0), samples::Held(1)},
       {},
       {{"0", "0", "1", "99.1", "-", "0.2", "1.20M", "1.23M", "1.25M", "-", "61.0", "2400", "0", "0",
         "INCOMPLETE", "migrations,peer"}},
       "Verdict: INCOMPLETE - stopped early by SIGINT after 3 s of 10 s; 2 of 2 CPUs held until then; 2 "
       "rules not "
       "judged (migrations, peer)"},
      {"the load ended and a CPU failed",
       [](RunInfo& info) {
         info.load_ended = "exit status 0";
         info.ran_s = 754;
       },
       {samples::Held(0), samples::Killed(1)},
       {},
       {},
       "Verdict: FAIL - the load ended (exit status 0) after 12 min 34 s of 10 s; 1 of 2 CPUs fell short"},
      {"nothing judged", [](RunInfo&) {}, {}, {}, {}, "Verdict: FAIL - no CPU was judged"},
      {"until stopped, a long run",
       [](RunInfo& info) {
         info.planned = {true, 0};
         info.thresholds.baseline.reset();
         info.ran_s = 2 * 86400 + 5 * 3600 + 59;
         info.interval_ms = 500;
       },
       {samples::Killed(3)},
       {"Host: box1   Ran: 2 d 5 h until stopped (every 500 ms)   Thresholds: busy >= 90% in every 30 s, "
        "passes/s "
        "down <= 10% from the default baseline, <= 8% below peers"},
       {},
       "Verdict: FAIL - 1 of 1 CPU fell short"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunInfo info = samples::TenSeconds();
    c.change(info);
    soak::CpuPlace fifth;
    fifth.os_cpu = 5;
    fifth.os_name = "kernel CPU 5";
    const bool placed = c.name == "the OS's own numbers";
    const soak::SoakResult result = samples::ResultOf(
        info, c.results, placed ? std::vector<soak::CpuPlace>{{}, fifth} : std::vector<soak::CpuPlace>{});
    const std::string text = soak::SummaryText(result);
    const std::vector<std::string> lines = samples::Lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.verdict);
    for (const std::string& line : c.lines)
      EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line << "\n" << text;
    for (const auto& row : c.rows) EXPECT_EQ(Row(text, std::stoi(row[0])), row) << text;
    EXPECT_TRUE(std::ranges::all_of(text, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << text;
    EXPECT_EQ(result.overall == soak::Outcome::kPass, c.verdict.starts_with("Verdict: PASS"));
  }
}

}  // namespace

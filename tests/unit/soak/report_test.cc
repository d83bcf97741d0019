#include "soak/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "soak/compare.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::CpuSummary;
using soak::RunInfo;
namespace samples = soak::samples;

// std::getline treats the line break as an end and not as a separator, so text ending in a break
// gives no empty last element. Tests can therefore read the verdict from lines.back(). Empty lines
// in the middle are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cells of the table's row for `cpu` (none when it has none).
std::vector<std::string> Row(const std::string& text, std::int32_t cpu) {
  for (const std::string& line : Lines(text)) {
    std::istringstream in(line);
    std::vector<std::string> cells;
    for (std::string cell; in >> cell;) cells.push_back(cell);
    if (cells.size() == 15 && cells[0] == std::to_string(cpu)) return cells;
  }
  return {};
}

TEST(SummaryText, APassingSoak) {
  EXPECT_EQ(soak::SummaryText(samples::ResultOf(samples::TenSeconds(), {samples::Held(0), samples::Held(1)})),
            "Host: box1   Ran: 10 s of 10 s (every 1 s)   Thresholds: busy >= 90% in every 30 s, passes/s "
            "down <= 10% "
            "from the first 5 s, <= 25% below peers\n"
            "\n"
            "CPU  Index  Workers  Busy %  Low win %  Steal %  Passes/s p5    p50    p95  Peer gap %  Hottest "
            "C  Lowest MHz"
            "  Throttle  Verdict  Not judged\n"
            "  0      0        1    99.1          -      0.2        1.20M  1.23M  1.25M           -       "
            "61.0        2400"
            "         0     PASS  migrations,peer\n"
            "  1      1        1    99.1          -      0.2        1.20M  1.23M  1.25M           -       "
            "61.0        2400"
            "         0     PASS  migrations,peer\n"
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
        "CPU 1: busy 40.0 % < 90.0 % over the whole 10 s"},
       {{"1", "1", "1", "40.0", "-", "-", "0", "510k", "1.10M", "-", "-", "-", "-", "FAIL",
         "migrations,peer,throttle"},
        {"0", "0", "1", "99.1", "-", "0.2", "1.20M", "1.23M", "1.25M", "-", "61.0", "2400", "0", "PASS",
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
       {{"7", "7", "1", "100.0", "-", "-", "1.00k", "12.3k", "2.50G", "-", "61.0", "2400", "-", "PASS",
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
       {"CPU 1 (kernel CPU 5): busy 40.0 % < 90.0 % over the whole 10 s",
        "Not judged on any CPU: migrations: the kernel keeps no count"},
       {{"5", "1", "1", "40.0", "-", "-", "0", "510k", "1.10M", "-", "-", "-", "-", "FAIL",
         "migrations,peer,throttle"}},
       "Verdict: FAIL - 1 of 2 CPUs fell short"},
      {"stopped early",
       [](RunInfo& info) {
         info.stopped_by = "SIGINT";
         info.ran_s = 3.04;
       },
       {samples::Held(0), samples::Held(1)},
       {},
       {{"0", "0", "1", "99.1", "-", "0.2", "1.20M", "1.23M", "1.25M", "-", "61.0", "2400", "0", "INCOMPLETE",
         "migrations,peer"}},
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
        "down <= 10% from the default baseline, <= 25% below peers"},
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
    const std::vector<std::string> lines = Lines(text);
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

TEST(ReportJson, MissingFiguresAreNullAndTheRestIsThere) {
  RunInfo info = samples::TenSeconds();
  info.temperature_reason = "no sensor";
  info.notes = {"x: skipped"};
  CpuSummary unpinned = samples::Held(0);
  unpinned.unpinned = "0-3";
  unpinned.unpinned_at_s = 2;
  soak::CpuPlace place;
  place.os_cpu = 4;
  place.os_name = "kernel CPU 4";
  place.package = 0;
  place.core = 2;
  place.siblings = {0};
  const auto report = nlohmann::json::parse(
      soak::ReportJson(samples::ResultOf(info, {unpinned, samples::Killed(1)}, {place, {}})));

  EXPECT_EQ(report["schema"], "heatspindle-soak-report");
  EXPECT_EQ(report["schema_version"], soak::kReportSchemaVersion);
  EXPECT_EQ(report["verdict"], "FAIL");
  EXPECT_EQ(report["host"], "box1");
  EXPECT_EQ(report["machine"]["online_processors"], 2);
  EXPECT_EQ(report["arguments"], nlohmann::json({"cores", "0", "1"}));
  EXPECT_EQ(report["started_at"], "2026-12-28T00:00:00Z");
  EXPECT_EQ(report["planned_duration_s"], 10.0);
  EXPECT_TRUE(report["stopped_by"].is_null());
  EXPECT_EQ(
      report["thresholds"],
      nlohmann::json::parse(R"({"min_busy":0.9,"max_rate_drop":0.1,"max_peer_gap":0.25,"baseline_s":5.0,)"
                            R"("window_s":30.0,"interval_s":1.0})"));
  EXPECT_EQ(report["not_judged"], nlohmann::json({"migrations", "peer", "throttle"}));
  EXPECT_EQ(report["sources"]["temperature"],
            nlohmann::json::parse(R"({"available":false,"reason":"no sensor"})"));
  EXPECT_EQ(report["sources"]["steal"], nlohmann::json::parse(R"({"available":true,"reason":null})"));
  EXPECT_EQ(report["notes"], nlohmann::json({"x: skipped"}));

  const auto& held = report["cpus"][0];
  EXPECT_EQ(held["passes_per_s"]["p50"], 1.234e6);
  EXPECT_EQ(held["hottest_c"], 61.0);
  EXPECT_EQ(held["throttle_events"], 0);
  EXPECT_EQ(held["unpinned"], nlohmann::json::parse(R"({"allowed":"0-3","at_s":2.0})"));
  EXPECT_EQ(held["verdict"], "FAIL");
  EXPECT_EQ(held["cpu"], 0);
  EXPECT_EQ(held["os_cpu"], 4);
  EXPECT_EQ(held["os_name"], "kernel CPU 4");
  EXPECT_EQ(held["core"], 2);
  EXPECT_EQ(held["rules"]["pinned"],
            nlohmann::json::parse(R"({"status":"failed","reasons":["not pinned: allowed 0-3 at 2 s"]})"));
  EXPECT_EQ(held["rules"]["rate"], nlohmann::json::parse(R"({"status":"passed","reasons":[]})"));
  EXPECT_EQ(held["rules"]["peer"]["status"], "not judged");

  const auto& killed = report["cpus"][1];
  for (const char* field : {"os_cpu", "os_name", "package", "steal", "iowait", "hottest_c", "hottest_from",
                            "lowest_mhz", "throttle_events", "unpinned", "migrations"}) {
    EXPECT_TRUE(killed[field].is_null()) << field << " is " << killed[field];
  }
  EXPECT_EQ(killed["later_passes_per_s"], 0.0);  // measured as none: a figure, not a gap
  EXPECT_EQ(killed["ended"],
            nlohmann::json::parse(R"([{"worker":4242,"at_s":4.0,"how":"killed by signal 9"}])"));
  EXPECT_EQ(killed["verdict"], "FAIL");
  EXPECT_EQ(killed["reasons"], nlohmann::json({"worker 4242 ended at 4 s (killed by signal 9)",
                                               "busy 40.0 % < 90.0 % over the whole 10 s",
                                               "work rate fell 100.0 % below its baseline over 5 s from 5 s "
                                               "(1.10e6 -> 0.00 passes/s; at most 10.0 %)"}));
  EXPECT_EQ(killed["rules"]["throttle"]["status"], "not judged");
}

TEST(ReportJson, UntilStoppedAndBytesThatAreNotUtf8) {
  RunInfo info = samples::TenSeconds();
  info.planned = {true, 0};
  info.stopped_by = "SIGTERM";
  info.mode_arguments = {"core", "\xff\xfe"};
  const auto report = nlohmann::json::parse(soak::ReportJson(samples::ResultOf(info, {samples::Held(0)})));
  EXPECT_TRUE(report["planned_duration_s"].is_null());
  EXPECT_EQ(report["stopped_by"], "SIGTERM");
  EXPECT_EQ(report["stopped"], true);
  EXPECT_EQ(report["verdict"], "PASS");  // forever ends by its operator's stop
  EXPECT_EQ(report["arguments"][1], "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ReportJson, StartedAtInUtc) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400.9, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
  };
  for (const auto& [since_1970, text] : cases) {
    RunInfo info = samples::TenSeconds();
    info.started_at = since_1970;
    EXPECT_EQ(nlohmann::json::parse(soak::ReportJson(samples::ResultOf(info, {})))["started_at"], text);
  }
}

// The comparison line first, then the verdict line and the reasons.
TEST(ShortMessage, StartsWithTheComparisonThenTheVerdictAndStaysWithin4KiB) {
  const RunInfo info = samples::TenSeconds();
  const soak::SoakResult held = samples::ResultOf(info, {samples::Held(0)});
  EXPECT_EQ(soak::ShortMessage(held),
            soak::ComparisonLine(held) +
                "\nVerdict: PASS - 1 of 1 CPU held for 10 s; 2 rules not judged (migrations, peer)\n");
  const soak::SoakResult failing = samples::ResultOf(info, {samples::Held(0), samples::Killed(1)});
  EXPECT_EQ(soak::ShortMessage(failing), soak::ComparisonLine(failing) +
                                             "\n"
                                             "Verdict: FAIL - 1 of 2 CPUs fell short\n"
                                             "CPU 1: worker 4242 ended at 4 s (killed by signal 9)\n"
                                             "CPU 1: busy 40.0 % < 90.0 % over the whole 10 s\n"
                                             "CPU 1: work rate fell 100.0 % below its baseline over 5 s from "
                                             "5 s (1.10e6 -> 0.00 passes/s; at most "
                                             "10.0 %)\n");

  std::vector<CpuSummary> all_failing;
  all_failing.reserve(1024);
  for (std::int32_t cpu = 0; cpu < 1024; ++cpu) all_failing.push_back(samples::Killed(cpu));
  CpuSummary long_reason = samples::Killed(2000);
  long_reason.ended = {{1, 4.0, std::string(10000, 'x')}};
  for (const auto& cpus : {all_failing, std::vector<CpuSummary>{long_reason}}) {
    const soak::SoakResult result = samples::ResultOf(info, cpus);
    const auto& results = result.cpus;
    const std::string message = soak::ShortMessage(result);
    EXPECT_LE(message.size(), 4096U);
    const std::vector<std::string> lines = Lines(message);
    EXPECT_TRUE(lines.front().starts_with(soak::kComparisonMarker)) << lines.front();
    EXPECT_EQ(lines.at(1), "Verdict: FAIL - " + std::to_string(results.size()) + " of " +
                               std::to_string(results.size()) + (results.size() == 1 ? " CPU" : " CPUs") +
                               " fell short");
    std::size_t reasons = 0;
    for (const auto& cpu : results) reasons += cpu.verdict.Reasons().size();
    if (results.size() > 1) {
      // Every reason is either shown or counted.
      ASSERT_TRUE(lines.back().starts_with("... and ")) << lines.back();
      EXPECT_EQ(lines.size() - 3 + std::stoul(lines.back().substr(8)), reasons);
    }
  }
}

}  // namespace

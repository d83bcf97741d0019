/*
 * Checks the three forms in which a soak's result is written: SummaryText for people, ReportJson
 * for programs and ShortMessage for places with little room. All take a RunInfo and a list of
 * CpuResult, built here from the shared samples and then altered for each case. The summary is
 * compared line by line and cell by cell, the JSON is parsed back before its fields are read, and
 * the message is held to its size limit. OverallPass must agree with the verdict that the summary
 * prints.
 */
#include "soak/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "unit/soak/sample_results.h"

namespace {

using soak::CpuResult;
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
    // A missing figure is printed as "-", so a table row has 11 cells whatever was measured. The
    // count and the leading number keep out the heading and reason lines, which begin with the
    // word CPU.
    if (cells.size() == 11 && cells[0] == std::to_string(cpu)) return cells;
  }
  return {};
}

// The whole text is compared, which fixes column widths, alignment and blank lines. The table test
// below splits rows at blanks and would not notice a shift.
TEST(SummaryText, APassingSoak) {
  EXPECT_EQ(
      soak::SummaryText(samples::TenSeconds(), {samples::Held(0), samples::Held(1)}),
      "Host: box1   Ran: 10 s of 10 s (every 1 s)   Thresholds: busy >= 90%, passes/s down <= 10% from the "
      "first 2 s\n"
      "\n"
      "CPU  Workers  Busy %  Steal %  Passes/s p5    p50    p95  Hottest C  Lowest MHz  Throttle  Verdict\n"
      "  0        1    99.1      0.2        1.20M  1.23M  1.25M       61.0        2400         0  PASS\n"
      "  1        1    99.1      0.2        1.20M  1.23M  1.25M       61.0        2400         0  PASS\n"
      "\n"
      "Verdict: PASS - 2 of 2 CPUs held for 10 s\n");
}

struct SummaryCase {
  std::string name;
  // Applied to a fresh copy of the ten-second sample, so no case sees the changes of another.
  std::function<void(RunInfo&)> change;
  std::vector<CpuResult> results;
  std::vector<std::string> lines;              // each a whole line of the text
  std::vector<std::vector<std::string>> rows;  // cells of rows, the CPU first
  std::string verdict;                         // the last line
};

TEST(SummaryText, Table) {
  CpuResult odd_rates = samples::Held(7);
  // Rates are shown with three significant digits and a unit letter, chosen after rounding: 999.7
  // rounds to 1000 and so reads 1.00k, not 1000. Likewise 12345 reads 12.3k and 2.5e9 reads 2.50G.
  odd_rates.summary.rate = soak::Quantiles{999.7, 12345, 2.5e9};
  odd_rates.summary.steal.reset();
  odd_rates.summary.busy = 1;
  // Held processors are not enough for a pass: an early stop or an ended load fails the soak too,
  // and so does an empty result list, where nothing fell short. When the load ended and processors
  // also failed, both causes share the verdict line, joined by a semicolon. Times are shortened
  // for reading: 3.04 s becomes 3 s, 754 s becomes 12 min 34 s, and in the two-day run the last 59
  // seconds are dropped.
  const std::vector<SummaryCase> cases = {
      {"a CPU falls short",
       [](RunInfo&) {},
       {samples::Held(0), samples::Killed(1)},
       {"CPU 1: ended at 4 s (killed by signal 9)", "CPU 1: busy 40.0% < 90%"},
       {{"1", "1", "40.0", "-", "0", "510k", "1.10M", "-", "-", "-", "FAIL"},
        {"0", "1", "99.1", "0.2", "1.20M", "1.23M", "1.25M", "61.0", "2400", "0", "PASS"}},
       "Verdict: FAIL - 1 of 2 CPUs fell short"},
      {"sensors missing, with their reasons",
       [](RunInfo& info) {
         info.temperature_reason = "no hwmon or thermal zone covers these CPUs";
         info.throttle_reason = "no thermal_throttle counters";
         info.times_reasons.steal = "Windows does not account steal";
       },
       {odd_rates},
       {"No temperature: no hwmon or thermal zone covers these CPUs",
        "No throttle count: no thermal_throttle counters", "No steal: Windows does not account steal"},
       {{"7", "1", "100.0", "-", "1.00k", "12.3k", "2.50G", "61.0", "2400", "0", "PASS"}},
       "Verdict: PASS - 1 of 1 CPU held for 10 s"},
      {"entries not judged are listed",
       [](RunInfo& info) {
         info.notes = {"-1: a negative index starts no worker", "x: skipped"};
       },
       {samples::Held(0)},
       {"Not judged: -1: a negative index starts no worker", "Not judged: x: skipped"},
       {},
       "Verdict: PASS - 1 of 1 CPU held for 10 s"},
      {"stopped early",
       [](RunInfo& info) {
         info.stopped_by = "SIGINT";
         info.ran_s = 3.04;
       },
       {samples::Held(0), samples::Held(1)},
       {},
       {},
       "Verdict: FAIL - stopped early by SIGINT after 3 s"},
      {"the load ended and a CPU failed",
       [](RunInfo& info) {
         info.load_ended = "exit status 0";
         info.ran_s = 754;
       },
       {samples::Held(0), samples::Killed(1)},
       {},
       {},
       "Verdict: FAIL - the load ended (exit status 0) after 12 min 34 s; 1 of 2 CPUs fell short"},
      {"nothing judged", [](RunInfo&) {}, {}, {}, {}, "Verdict: FAIL - no CPU was judged"},
      {"until stopped, a long run",
       [](RunInfo& info) {
         info.planned = {true, 0};
         info.thresholds.baseline.reset();
         info.ran_s = 2 * 86400 + 5 * 3600 + 59;
         info.interval_ms = 500;
       },
       {samples::Killed(3)},
       {"Host: box1   Ran: 2 d 5 h until stopped (every 500 ms)   Thresholds: busy >= 90%, passes/s down <= "
        "10% "
        "from the default baseline"},
       {},
       "Verdict: FAIL - 1 of 1 CPU fell short"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunInfo info = samples::TenSeconds();
    c.change(info);
    const std::string text = soak::SummaryText(info, c.results);
    const std::vector<std::string> lines = Lines(text);
    // lines.back() on an empty vector is undefined, so the test must stop here when there is no
    // text.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.verdict);
    for (const std::string& line : c.lines)
      EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line << "\n" << text;
    for (const auto& row : c.rows) EXPECT_EQ(Row(text, std::stoi(row[0])), row) << text;
    // The text must be plain ASCII. The cast matters where char is signed: a byte such as 0xC3
    // would be negative there and would pass the comparison.
    EXPECT_TRUE(std::ranges::all_of(text, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << text;
    EXPECT_EQ(soak::OverallPass(info, c.results), c.verdict.starts_with("Verdict: PASS"));
  }
}

TEST(ReportJson, MissingFiguresAreNullAndTheRestIsThere) {
  RunInfo info = samples::TenSeconds();
  info.temperature_reason = "no sensor";
  info.notes = {"x: skipped"};
  CpuResult unpinned = samples::Held(0);
  // A worker found off its processor is reported in the JSON but does not fail it: the verdict for
  // this result is still PASS below.
  unpinned.summary.unpinned = "0-3";
  unpinned.summary.unpinned_at_s = 2;
  // Parsing throws on malformed JSON, so this line also tests the syntax of the report.
  const auto report = nlohmann::json::parse(soak::ReportJson(info, {unpinned, samples::Killed(1)}));

  EXPECT_EQ(report["schema"], "heatspindle-soak-report");
  EXPECT_EQ(report["schema_version"], soak::kReportSchemaVersion);
  EXPECT_EQ(report["verdict"], "FAIL");
  EXPECT_EQ(report["host"], "box1");
  EXPECT_EQ(report["machine"]["online_processors"], 2);
  EXPECT_EQ(report["arguments"], nlohmann::json({"cores", "0", "1"}));
  EXPECT_EQ(report["started_at"], "2026-12-28T00:00:00Z");
  EXPECT_EQ(report["planned_duration_s"], 10.0);
  EXPECT_TRUE(report["stopped_by"].is_null());
  // The JSON gives times in seconds and shares as fractions, unlike the summary, which prints 90%.
  EXPECT_EQ(
      report["thresholds"],
      nlohmann::json::parse(R"({"min_busy":0.9,"max_rate_drop":0.1,"baseline_s":2.0,"interval_s":1.0})"));
  EXPECT_EQ(report["sources"]["temperature"],
            nlohmann::json::parse(R"({"available":false,"reason":"no sensor"})"));
  EXPECT_EQ(report["sources"]["steal"], nlohmann::json::parse(R"({"available":true,"reason":null})"));
  EXPECT_EQ(report["notes"], nlohmann::json({"x: skipped"}));

  const auto& held = report["cpus"][0];
  EXPECT_EQ(held["passes_per_s"]["p50"], 1.234e6);
  EXPECT_EQ(held["hottest_c"], 61.0);
  EXPECT_EQ(held["throttle_events"], 0);
  EXPECT_EQ(held["unpinned"], nlohmann::json::parse(R"({"allowed":"0-3","at_s":2.0})"));
  EXPECT_EQ(held["verdict"], "PASS");

  const auto& killed = report["cpus"][1];
  for (const char* field :
       {"steal", "iowait", "hottest_c", "hottest_from", "lowest_mhz", "throttle_events", "unpinned"}) {
    // The report is const, so [] does not create an absent key as null the way it does on a
    // mutable value. The field must really have been written.
    EXPECT_TRUE(killed[field].is_null()) << field << " is " << killed[field];
  }
  EXPECT_EQ(killed["later_passes_per_s"], 0.0);  // measured as none: a figure, not a gap
  EXPECT_EQ(killed["ended"],
            nlohmann::json::parse(R"([{"worker":4242,"at_s":4.0,"how":"killed by signal 9"}])"));
  EXPECT_EQ(killed["verdict"], "FAIL");
  // One reason is the killed worker and the other the low busy share, so an early end does not
  // hide the second failure.
  EXPECT_EQ(killed["reasons"].size(), 2U);
}

TEST(ReportJson, UntilStoppedAndBytesThatAreNotUtf8) {
  RunInfo info = samples::TenSeconds();
  info.planned = {true, 0};
  info.stopped_by = "SIGTERM";
  // These two bytes cannot occur in UTF-8, but JSON text has to be valid UTF-8. Each is replaced
  // on its own by U+FFFD, which is EF BF BD, so two bad bytes give two replacements.
  info.mode_arguments = {"core", "\xff\xfe"};
  const auto report = nlohmann::json::parse(soak::ReportJson(info, {samples::Held(0)}));
  EXPECT_TRUE(report["planned_duration_s"].is_null());
  EXPECT_EQ(report["stopped_by"], "SIGTERM");
  // The one processor held and no end was planned, yet a run with stopped_by set is expected to
  // fail.
  EXPECT_EQ(report["verdict"], "FAIL");
  EXPECT_EQ(report["arguments"][1], "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ReportJson, StartedAtInUtc) {
  // The fraction is cut off, not rounded: 951782400.9 stays at second 00. That case also falls on
  // the leap day of 2000, and the last one lies beyond the range of a signed 32-bit count of
  // seconds.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400.9, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
  };
  for (const auto& [since_1970, text] : cases) {
    RunInfo info = samples::TenSeconds();
    info.started_at = since_1970;
    EXPECT_EQ(nlohmann::json::parse(soak::ReportJson(info, {}))["started_at"], text);
  }
}

TEST(ShortMessage, StartsWithTheVerdictAndStaysWithin4KiB) {
  const RunInfo info = samples::TenSeconds();
  EXPECT_EQ(soak::ShortMessage(info, {samples::Held(0)}), "Verdict: PASS - 1 of 1 CPU held for 10 s\n");
  EXPECT_EQ(soak::ShortMessage(info, {samples::Held(0), samples::Killed(1)}),
            "Verdict: FAIL - 1 of 2 CPUs fell short\n"
            "CPU 1: ended at 4 s (killed by signal 9)\n"
            "CPU 1: busy 40.0% < 90%\n");

  // With two reasons for each processor this makes 2048 reason lines, far more than 4096 bytes can
  // hold, so the message has to leave some out and count them.
  std::vector<CpuResult> all_failing;
  all_failing.reserve(1024);
  for (std::int32_t cpu = 0; cpu < 1024; ++cpu) all_failing.push_back(samples::Killed(cpu));
  CpuResult long_reason = samples::Killed(2000);
  // A single reason longer than the whole limit cannot be handled by dropping later lines. The
  // message must still fit and still begin with the full verdict line.
  long_reason.verdict.reasons = {std::string(10000, 'x')};
  for (const auto& results : {all_failing, std::vector<CpuResult>{long_reason}}) {
    const std::string message = soak::ShortMessage(info, results);
    EXPECT_LE(message.size(), 4096U);
    const std::vector<std::string> lines = Lines(message);
    EXPECT_EQ(lines.front(), "Verdict: FAIL - " + std::to_string(results.size()) + " of " +
                                 std::to_string(results.size()) + (results.size() == 1 ? " CPU" : " CPUs") +
                                 " fell short");
    std::size_t reasons = 0;
    for (const CpuResult& result : results) reasons += result.verdict.reasons.size();
    if (results.size() > 1) {
      // Every reason is either shown or counted.
      ASSERT_TRUE(lines.back().starts_with("... and ")) << lines.back();
      // Two lines are not reasons: the verdict and the closing count. The number starts at offset
      // 8, just after "... and ". If 90 reasons were shown there would be 92 lines, and the count
      // would have to be 1958 to reach 2048.
      EXPECT_EQ(lines.size() - 2 + std::stoul(lines.back().substr(8)), reasons);
    }
  }
}

}  // namespace

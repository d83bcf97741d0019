#include "soak/rules/previous.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "soak/compare/reports.h"
#include "soak/outputs/report_json.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::FoundReport;
using soak::PreviousEnd;
namespace samples = soak::samples;

FoundReport Found(std::string state, std::string process_start = "1000") {
  FoundReport found;
  found.state = std::move(state);
  found.run = {"fedcba9876543210fedcba9876543210", 7, std::move(process_start), "boot-a"};
  found.started_at = 1798400000;
  found.ran_s = 60;
  found.read = true;
  return found;
}

TEST(JudgePrevious, ByBootThenProcess) {
  enum class Want { kNothing, kRestarted, kKilled, kStillRuns };
  struct Case {
    std::string name;
    FoundReport found;
    bool this_boot;
    std::optional<std::string> start_of_its_pid;
    Want want;
  };
  FoundReport told = Found("not_run");
  told.previous = samples::Previous(PreviousEnd::kRestarted);
  const std::vector<Case> cases = {
      {"another boot, no process of its pid", Found("running"), false, std::nullopt, Want::kRestarted},
      // After a reset the pid may be anyone's, started at any tick: the boot decides.
      {"another boot, its pid and start seen alike", Found("running"), false, "1000", Want::kRestarted},
      {"this boot, no process of its pid", Found("running"), true, std::nullopt, Want::kKilled},
      // A pod's next soak runs with the same pid: started later.
      {"this boot, its pid another process's", Found("running"), true, "2500", Want::kKilled},
      {"this boot, its very process", Found("running"), true, "1000", Want::kStillRuns},
      {"this boot, its start not recorded", Found("running", ""), true, "", Want::kKilled},
      {"a finished report", Found("finished"), false, std::nullopt, Want::kNothing},
      {"a report before version 3", Found(""), false, std::nullopt, Want::kNothing},
      {"a soak that did not run, told of none", Found("not_run"), false, std::nullopt, Want::kNothing},
      {"a soak that did not run passes on what it told", told, true, "1000", Want::kRestarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const soak::PreviousFinding finding = soak::JudgePrevious(c.found, c.this_boot, c.start_of_its_pid);
    EXPECT_EQ(finding.still_runs, c.want == Want::kStillRuns);
    ASSERT_EQ(finding.previous.has_value(), c.want == Want::kRestarted || c.want == Want::kKilled);
    if (!finding.previous) continue;
    EXPECT_EQ(finding.previous->end,
              c.want == Want::kRestarted ? PreviousEnd::kRestarted : PreviousEnd::kKilled);
    EXPECT_EQ(finding.previous->run_id, "fedcba9876543210fedcba9876543210");
  }
}

TEST(PreviousLine, WhenItStartedHowLongItRanAndWhy) {
  EXPECT_EQ(soak::PreviousLine(samples::Previous(PreviousEnd::kRestarted)),
            "the soak started at 2026-12-27 19:33:20 UTC ended without a verdict after at least 2 h 13 min: "
            "the machine restarted");
  soak::PreviousRun unread = samples::Previous(PreviousEnd::kKilled);
  unread.read = false;
  EXPECT_EQ(soak::PreviousLine(unread),
            "the soak started at 2026-12-27 19:33:20 UTC ended without a verdict before its first reading: "
            "the soak was killed");
}

// The next soak reads back what a running report and a short one tell.
TEST(ReadFoundReport, WhatTheReportsTell) {
  soak::RunInfo info = samples::TenSeconds();
  info.ran_s = 120;
  info.previous = samples::Previous(PreviousEnd::kKilled);
  const auto running = soak::ReadFoundReport(
      soak::ReportJson(samples::ResultOf(info, {samples::Held(0)}), soak::ReportState::kRunning));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, "running");
  EXPECT_EQ(running->run.id, info.run.id);
  EXPECT_EQ(running->run.pid, info.run.pid);
  EXPECT_EQ(running->run.process_start, info.run.process_start);
  EXPECT_EQ(running->run.boot_id, info.run.boot_id);
  EXPECT_EQ(running->started_at, info.started_at);
  EXPECT_EQ(running->ran_s, 120);
  EXPECT_TRUE(running->read);
  ASSERT_TRUE(running->previous);
  EXPECT_EQ(soak::PreviousLine(*running->previous), soak::PreviousLine(*info.previous));

  const auto finished = soak::ReadFoundReport(soak::ReportJson(samples::ResultOf(info, {samples::Held(0)})));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->state, "finished");

  const auto not_run = soak::ReadFoundReport(soak::NotRunJson({.line = "x", .status = 3, .info = info}));
  ASSERT_TRUE(not_run);
  EXPECT_EQ(not_run->state, "not_run");
  ASSERT_TRUE(not_run->previous);
  EXPECT_EQ(not_run->previous->end, PreviousEnd::kKilled);

  for (const char* text :
       {"", "{\"previous\": true}", "[1]", "{\"schema\": \"other\", \"state\": \"running\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(soak::ReadFoundReport(text));
  }
}

}  // namespace

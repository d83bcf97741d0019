#include "soak/rules/computed.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <optional>
#include <string>

#include "soak/rules/tracker.h"

namespace {

using pass_page::CheckKind;
using soak::CheckFigures;
using soak::RuleStatus;

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

TEST(HexDouble, AsCWritesIt) {
  const struct {
    std::uint64_t bits;
    const char* text;
  } cases[] = {
      {Bits(1.5), "0x1.8p+0"},
      {0x3ff8000000000001, "0x1.8000000000001p+0"},
      {Bits(-3.5), "-0x1.cp+1"},
      {0xc02000672b4285c7, "-0x1.000672b4285c7p+3"},
      {Bits(0.0), "0x0p+0"},
      {Bits(-0.0), "-0x0p+0"},
      {Bits(std::numeric_limits<double>::infinity()), "inf"},
      {Bits(-std::numeric_limits<double>::infinity()), "-inf"},
      {Bits(std::numeric_limits<double>::quiet_NaN()), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(soak::HexDouble(c.bits), c.text) << std::hex << c.bits;
}

CheckFigures Checked(std::uint64_t checks, std::uint64_t mismatches, std::optional<double> first_at_s = {},
                     CheckKind kind = CheckKind::kNone) {
  CheckFigures figures;
  figures.checks = checks;
  figures.mismatches = mismatches;
  figures.first_at_s = first_at_s;
  figures.first_kind = kind;
  figures.first_check = 7;
  figures.first_expected = 0x3ff8000000000000;
  figures.first_got = 0x3ff8000000000001;
  return figures;
}

TEST(ComputedRule, FailsOnAnyWrongResultAndSaysWhatCameBack) {
  const struct {
    const char* name;
    std::optional<CheckFigures> checks;
    bool has_page;
    bool ended;
    RuleStatus status;
    std::string detail;
  } cases[] = {
      {"every check right", Checked(9000, 0), true, true, RuleStatus::kPassed, ""},
      {"a known answer wrong 3 times", Checked(9000, 3, 12, CheckKind::kKnownAnswer), true, true,
       RuleStatus::kFailed,
       "computed a wrong result 3 times (first at 12 s: a known answer of 0x1.8p+0 came back "
       "0x1.8000000000001p+0)"},
      {"a repeat wrong once", Checked(9000, 1, 65, CheckKind::kRepeat), true, true, RuleStatus::kFailed,
       "computed a wrong result once (first at 65 s: a repeated pass of 0x1.8p+0 came back "
       "0x1.8000000000001p+0)"},
      {"its details not read yet", Checked(9000, 2, 3), true, false, RuleStatus::kFailed,
       "computed a wrong result 2 times (first at 3 s)"},
      {"wrong while it goes on", Checked(10, 1, 1, CheckKind::kKnownAnswer), true, false, RuleStatus::kFailed,
       "computed a wrong result once (first at 1 s: a known answer of 0x1.8p+0 came back "
       "0x1.8000000000001p+0)"},
      {"a program that takes no page", Checked(0, 0), true, true, RuleStatus::kNotJudged,
       "its workers ran no check: the program takes no pass page"},
      {"no check yet", Checked(0, 0), true, false, RuleStatus::kNotJudged, "no check yet"},
      {"no record read", std::nullopt, true, true, RuleStatus::kNotJudged,
       "its workers ran no check: the program takes no pass page"},
      {"no page", std::nullopt, false, true, RuleStatus::kNotJudged,
       "no work count: the pass page could not be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    soak::CpuSummary summary;
    summary.checks = c.checks;
    soak::SoakEnd end;
    end.ended = c.ended;
    end.has_pass_count = c.has_page;
    if (!c.has_page) end.no_pass_count = "no work count: the pass page could not be made";
    const soak::RuleResult result = soak::ComputedRule(summary, end);
    EXPECT_EQ(result.rule, "computed");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.detail, c.detail);
  }
}

// The tracker keeps a processor's check record as it rises, timing the first
// wrong result by the sample that first showed one, its details as first read.
TEST(ComputedRule, TheTrackerTimesTheFirstWrongResultByItsSample) {
  soak::Plan plan;
  plan.cpus = {{.cpu = 0, .workers = 1}};
  soak::Tracker tracker(plan, 0, 30000);
  const auto sample = [&](std::int64_t ms, std::uint64_t checks, std::uint64_t mismatches, CheckKind kind,
                          std::uint64_t got) {
    soak::Sample s;
    s.elapsed_ms = ms;
    soak::CpuSample& cpu = s.cpus.emplace_back();
    cpu.cpu = 0;
    pass_page::CheckReading reading;
    reading.checks = checks;
    reading.mismatches = mismatches;
    reading.first_kind = kind;
    reading.first_check = 3;
    reading.first_expected = 0x3ff8000000000000;
    reading.first_got = got;
    cpu.checks = reading;
    tracker.Add(s);
  };
  sample(0, 0, 0, CheckKind::kNone, 0);
  sample(1000, 5, 0, CheckKind::kNone, 0);
  sample(2000, 9, 1, CheckKind::kNone, 0);  // its details not stored yet
  sample(3000, 14, 2, CheckKind::kRepeat, 0x3ff8000000000001);
  sample(4000, 20, 4, CheckKind::kRepeat, 0x3ff8000000000002);  // the first's stay
  const std::optional<CheckFigures> checks = tracker.Summaries().at(0).checks;
  ASSERT_TRUE(checks);
  EXPECT_EQ(checks->checks, 20u);
  EXPECT_EQ(checks->mismatches, 4u);
  EXPECT_EQ(checks->first_at_s, 2.0);
  EXPECT_EQ(checks->first_kind, CheckKind::kRepeat);
  EXPECT_EQ(checks->first_check, 3u);
  EXPECT_EQ(checks->first_got, 0x3ff8000000000001u);
}

}  // namespace

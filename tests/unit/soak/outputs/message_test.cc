#include "soak/outputs/message.h"

#include <gtest/gtest.h>

#include "soak/compare/summary_line.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::CpuSummary;
using soak::RunInfo;
namespace samples = soak::samples;

// The comparison line first, then the verdict line and the reasons.
TEST(ShortMessage, StartsWithTheComparisonThenTheVerdictAndStaysWithin4KiB) {
  const RunInfo info = samples::TenSeconds();
  const soak::SoakResult held = samples::ResultOf(info, {samples::Held(0)});
  EXPECT_EQ(soak::ShortMessage(held),
            soak::ComparisonLine(held) +
                "\nVerdict: PASS - 1 of 1 CPU held for 10 s; 2 rules not judged (migrations, peer)\n");
  const soak::SoakResult failing = samples::ResultOf(info, {samples::Held(0), samples::Killed(1)});
  EXPECT_EQ(soak::ShortMessage(failing),
            soak::ComparisonLine(failing) +
                "\n"
                "Verdict: FAIL - 1 of 2 CPUs fell short\n"
                "CPU 1: worker 4242 ended at 4 s (killed by signal 9)\n"
                "CPU 1: busy 40.0 % < 90.0 % over the whole 10 s: its worker ended at 4 s\n"
                "CPU 1: work rate fell 100.0 % below its baseline over 5 s from "
                "5 s (1.10e6 -> 0.00 passes/s; at most "
                "10.0 %): its worker ended at 4 s\n");

  // The soak before it, ended without a verdict, follows the verdict line.
  RunInfo after = info;
  after.previous = samples::Previous(soak::PreviousEnd::kKilled);
  const soak::SoakResult held_after = samples::ResultOf(after, {samples::Held(0)});
  EXPECT_EQ(
      soak::ShortMessage(held_after),
      soak::ComparisonLine(held_after) +
          "\nVerdict: PASS - 1 of 1 CPU held for 10 s; 2 rules not judged (migrations, peer)\n"
          "Previous: the soak started at 2026-12-27 19:33:20 UTC ended without a verdict after at least "
          "2 h 13 min: the soak was killed\n");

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
    const std::vector<std::string> lines = samples::Lines(message);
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

#include "soak/rules/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/fake_culture.h"

namespace {

using front_end::Action;
using soak::PlannedCpu;

// Each processor as {cpu, workers}.
std::vector<std::pair<std::int32_t, std::int32_t>> Cpus(const soak::Plan& plan) {
  std::vector<std::pair<std::int32_t, std::int32_t>> cpus;
  for (const PlannedCpu& cpu : plan.cpus) cpus.emplace_back(cpu.cpu, cpu.workers);
  return cpus;
}

struct PlanCase {
  front_end::Decision decision;
  bool runs;
  bool direct_core;
  std::vector<std::pair<std::int32_t, std::int32_t>> cpus;
  std::vector<std::string> notes;
};

TEST(Plan, FromDecisions) {
  const std::vector<PlanCase> cases = {
      {{.action = Action::kPrintHelp}, false, false, {}, {}},
      {{.action = Action::kExit, .status = -3, .lines = {u"No valid count, exit."}},
       false,
       false,
       {},
       {"No valid count, exit."}},
      {{.action = Action::kRunCore, .status = 0, .index = 3}, true, true, {{3, 1}}, {}},
      {{.action = Action::kRunCount, .status = 0, .count = 3}, true, false, {{0, 1}, {1, 1}, {2, 1}}, {}},
      {{.action = Action::kRunCount, .status = 0, .count = 0},
       true,
       false,
       {},
       {"count 0 loads no processor"}},
      {{.action = Action::kRunCount,
        .status = 0,
        .count = 2,
        .lines = {u"The number exceeds the system core limit, use \"2\" instead of \"9\"."}},
       true,
       false,
       {{0, 1}, {1, 1}},
       {R"(The number exceeds the system core limit, use "2" instead of "9".)"}},
      {{.action = Action::kRunIndices,
        .status = 0,
        .indices = {3, -1, 1, 3, 3, -7},
        .lines = {u"Unknown core number \"x\", ignore it.", u"Unknown core number \"Ä\", ignore it."}},
       true,
       false,
       {{1, 1}, {3, 3}},
       {"Unknown core number \"x\", ignore it.", "Unknown core number \"\xC3\x84\", ignore it.",
        "index -1: its worker refuses it and ends at once; not judged",
        "index -7: its worker refuses it and ends at once; not judged"}},
      {{.action = Action::kRunIndices, .status = 0, .indices = {-1}},
       true,
       false,
       {},
       {"index -1: its worker refuses it and ends at once; not judged"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = cases[i];
    const soak::Plan plan = soak::MakePlan(c.decision);
    EXPECT_EQ(plan.runs, c.runs);
    EXPECT_EQ(plan.direct_core, c.direct_core);
    EXPECT_EQ(Cpus(plan), c.cpus);
    EXPECT_EQ(plan.notes, c.notes);
  }
}

// The plan follows the program's own decision on real mode arguments.
TEST(Plan, FromTheProgramsRules) {
  const FakeCulture culture;
  const auto plan = [&](const std::vector<std::u16string>& arguments) {
    return soak::MakePlan(front_end::Decide(
        arguments, [] { return 4; }, culture));
  };
  EXPECT_EQ(Cpus(plan({u"cores", u"2", u"2", u"-1", u"9"})),
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 2}}));
  EXPECT_EQ(plan({u"cores", u"2", u"2", u"-1", u"9"}).notes.size(), 2U);
  EXPECT_EQ(plan({u"count", u"all"}).cpus.size(), 4U);
  EXPECT_FALSE(plan({u"core", u"4"}).runs);
  EXPECT_FALSE(plan({u"help"}).runs);
}

// A quota below the workers' count starves them: the soak refuses to judge
// the hardware under it. Repeated indices count every worker.
TEST(Plan, QuotaShortfall) {
  soak::Plan two;
  two.runs = true;
  two.cpus = {{.cpu = 0}, {.cpu = 1}};
  soak::Plan repeated;
  repeated.runs = true;
  repeated.cpus = {{.cpu = 3, .workers = 3}};
  const soak::Plan refused;
  struct Case {
    const soak::Plan* plan;
    std::optional<double> share;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {&two, std::nullopt, std::nullopt},
      {&two, 2.0, std::nullopt},
      {&two, 15.0, std::nullopt},
      {&two, 1.5, "the CPU quota allows 1.5 CPUs for 2 workers"},
      {&two, 1.999, "the CPU quota allows 1.999 CPUs for 2 workers"},
      {&two, 1.0, "the CPU quota allows 1 CPU for 2 workers"},
      {&two, 1.9999, "the CPU quota allows 1.999 CPUs for 2 workers"},
      {&two, 0.01, "the CPU quota allows 0.01 CPUs for 2 workers"},
      {&repeated, 2.25, "the CPU quota allows 2.25 CPUs for 3 workers"},
      {&refused, 0.5, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(soak::QuotaShortfall(*c.plan, c.share), c.want) << c.share.value_or(-1);
}

}  // namespace

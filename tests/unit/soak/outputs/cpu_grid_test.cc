#include "soak/outputs/cpu_grid.h"

#include <gtest/gtest.h>

#include "unit/soak/outputs/made_up_machines.h"

namespace {

// The grid as text: "label: a/b c/d ..." a group a line, the OS numbers of a
// core joined by '/'.
std::string Shape(const std::vector<soak::CpuPlace>& places) {
  std::string text;
  for (const soak::GridGroup& group : soak::GroupCpus(places)) {
    text += group.Label() + " (" + std::to_string(group.widest) + "):";
    for (const soak::GridCore& core : group.cores) {
      text += ' ';
      for (std::size_t i = 0; i < core.size(); ++i)
        text += (i > 0 ? "/" : "") + std::to_string(places[core[i]].os_cpu);
    }
    text += '\n';
  }
  return text;
}

TEST(CpuGrid, GroupsAsTheMachineIsBuilt) {
  std::vector<soak::CpuPlace> unknown(3);
  for (std::int32_t i = 0; i < 3; ++i) unknown[static_cast<std::size_t>(i)].os_cpu = 2 - i;
  std::vector<soak::CpuPlace> mixed = made_up::SmtPairs(1, 2);
  soak::CpuPlace alone;
  alone.os_cpu = 9;
  mixed.push_back(alone);
  struct Case {
    std::vector<soak::CpuPlace> places;
    std::string shape;
  };
  const Case cases[] = {
      {made_up::SmtPairs(2, 3), "package 0 (2): 0/6 1/7 2/8\npackage 1 (2): 3/9 4/10 5/11\n"},
      {made_up::Hybrid(2, 3), "package 0, intel_core (2): 0/1 2/3\npackage 0, intel_atom (1): 4 5 6\n"},
      {unknown, "all CPUs (1): 0 1 2\n"},
      {mixed, "package 0 (2): 0/2 1/3\nall CPUs (1): 9\n"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Shape(c.places), c.shape);
}

TEST(CpuGrid, OrderReadsTheGridRowByRow) {
  const auto places = made_up::SmtPairs(2, 2);
  const std::vector<std::size_t> order = soak::GridOrder(soak::GroupCpus(places));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 4, 1, 5, 2, 6, 3, 7}));
}

}  // namespace

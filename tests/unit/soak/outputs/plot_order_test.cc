#include "soak/outputs/plot_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using soak::CpuPlace;

CpuPlace At(std::int32_t os_cpu, std::optional<std::int32_t> package, std::optional<std::int32_t> core,
            std::optional<std::string> type = std::nullopt) {
  return {.os_cpu = os_cpu,
          .group = std::nullopt,
          .os_name = "",
          .package = package,
          .core = core,
          .siblings = {},
          .core_type = std::move(type)};
}

struct Case {
  const char* name;
  std::vector<CpuPlace> places;
  std::vector<std::size_t> rows;    // positions, top to bottom
  std::vector<std::string> groups;  // their labels
  std::vector<std::size_t> counts;  // and sizes
};

TEST(TopologyOrder, PackagesThenCoreTypesThenCoresSiblingsSideBySide) {
  const Case cases[] = {
      // Two packages of two cores, Linux's numbering: the second threads after all first ones.
      {"two packages, SMT",
       {At(0, 0, 0), At(1, 0, 1), At(2, 1, 0), At(3, 1, 1), At(4, 0, 0), At(5, 0, 1), At(6, 1, 0),
        At(7, 1, 1)},
       {0, 4, 1, 5, 2, 6, 3, 7},
       {"package 0", "package 1"},
       {4, 4}},
      // A hybrid package: SMT performance cores first (they hold CPU 0), then the efficient ones.
      {"hybrid",
       {At(0, 0, 0, "cpu_core"), At(1, 0, 0, "cpu_core"), At(2, 0, 8, "cpu_atom"), At(3, 0, 9, "cpu_atom"),
        At(4, 0, 4, "cpu_core"), At(5, 0, 4, "cpu_core")},
       {0, 1, 4, 5, 2, 3},
       {"package 0 cpu_core", "package 0 cpu_atom"},
       {4, 2}},
      // Planned out of order, nothing known but the numbers: by number, one unnamed group.
      {"nothing known", {At(5, {}, {}), At(-1, {}, {}), At(2, {}, {})}, {1, 2, 0}, {""}, {3}},
      {"none", {}, {}, {}, {}},
  };
  for (const Case& test : cases) {
    std::vector<std::int32_t> cpus;
    for (std::size_t i = 0; i < test.places.size(); ++i) cpus.push_back(static_cast<std::int32_t>(i));
    const soak::RowOrder order = soak::TopologyOrder(test.places, cpus);
    EXPECT_EQ(order.rows, test.rows) << test.name;
    std::vector<std::string> labels;
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    for (const soak::RowGroup& group : order.groups) {
      labels.push_back(group.label);
      counts.push_back(group.count);
      EXPECT_EQ(group.first, next) << test.name;
      next += group.count;
    }
    EXPECT_EQ(labels, test.groups) << test.name;
    EXPECT_EQ(counts, test.counts) << test.name;
  }
}

}  // namespace

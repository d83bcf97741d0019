#include "platform/windows/processor_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::windows;

TEST(WindowsProcessorCount, TableOfReadings) {
  const JobCpuRate no_rate{0, 0};
  const struct {
    ProcessorReadings readings;
    std::int32_t expected;
  } cases[] = {
      {{1, {0xFF}, 0xFF, 8, std::nullopt}, 8},
      {{1, {0xFFFF}, 0x0F0F, 16, std::nullopt}, 8},
      {{1, {~0ULL}, 0, 64, std::nullopt}, 64},          // a zero mask counts as 64
      {{1, {0xFF}, std::nullopt, 8, std::nullopt}, 1},  // unreadable mask
      {{std::nullopt, {}, 0x3, 2, std::nullopt}, 2},
      {{2, {~0ULL, 0xFFFFFFFF}, 0xFFFF, 96, std::nullopt}, 96},  // several groups: all active ones
      {{1, {~0ULL, 0xFFFFFFFF}, 0xFFFF, 96, std::nullopt}, 16},  // one group for the process
      {{2, {~0ULL}, 0xFFFF, 64, std::nullopt}, 16},              // one group on the machine
      {{1, {0xFF}, 0xFF, 8, no_rate}, 8},
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 5000}}, 4},  // hard cap, half of 8
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 1}}, 1},     // rounded up
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 3750}}, 3},
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 3751}}, 4},
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 10000}}, 8},  // 100 %: no cap
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 0}}, 8},
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x4, 1000}}, 8},                // not enabled
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x10, 2500u << 16}}, 2},  // MaxRate, high half
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x10, 2500}}, 8},         // MinRate alone caps nothing
      {{1, {0xFF}, 0x3, 8, JobCpuRate{0x1 | 0x4, 5000}}, 2},           // the mask stays tighter
      {{2, {~0ULL, ~0ULL}, 0, 128, JobCpuRate{0x1 | 0x4, 2500}}, 32},  // T is the groups' total
  };
  for (const auto& c : cases) EXPECT_EQ(CountProcessors(c.readings), c.expected);
}

// The processors' worth of time a job's CPU rate leaves: what the soak holds
// against its workers' count.
TEST(WindowsProcessorCount, CpuShareOfAJobsRate) {
  const struct {
    ProcessorReadings readings;
    std::optional<double> expected;
  } cases[] = {
      {{1, {0xFF}, 0xFF, 8, std::nullopt}, std::nullopt},
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 10000}}, std::nullopt},  // 100 %
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x4, 1000}}, std::nullopt},         // not enabled
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x4, 1875}}, 1.5},            // of all 8, not of the mask
      {{1, {0xFF}, 0x3, 8, JobCpuRate{0x1 | 0x4, 1875}}, 1.5},
      {{1, {0xFF}, 0xFF, 8, JobCpuRate{0x1 | 0x10, 2500u << 16}}, 2.0},  // MaxRate
      {{2, {~0ULL, ~0ULL}, 0, 128, JobCpuRate{0x1 | 0x4, 2500}}, 32.0},  // of the groups' total
  };
  for (const auto& c : cases) EXPECT_EQ(CpuShare(c.readings), c.expected);
}

TEST(WindowsProcessorGroups, GlobalIndexToGroupAndNumber) {
  const struct {
    std::vector<std::uint64_t> masks;
    std::int32_t index;
    std::optional<GroupProcessor> expected;
  } cases[] = {
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 0, GroupProcessor{0, 0}},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 63, GroupProcessor{0, 63}},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 64, GroupProcessor{1, 0}},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 95, GroupProcessor{1, 31}},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 96, GroupProcessor{2, 0}},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 103, GroupProcessor{2, 7}},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, 104, std::nullopt},
      {{~0ULL, 0xFFFFFFFF, 0xFF}, -1, std::nullopt},
      // Masks with gaps: the n-th set bit, not bit n.
      {{0b1011, 0xF0}, 1, GroupProcessor{0, 1}},
      {{0b1011, 0xF0}, 2, GroupProcessor{0, 3}},
      {{0b1011, 0xF0}, 3, GroupProcessor{1, 4}},
      {{0b1011, 0xF0}, 6, GroupProcessor{1, 7}},
      {{0b1011, 0xF0}, 7, std::nullopt},
      {{0, 0x8000000000000001}, 0, GroupProcessor{1, 0}},  // a group with none active
      {{0, 0x8000000000000001}, 1, GroupProcessor{1, 63}},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessorInGroups(c.masks, c.index), c.expected) << c.index;
}

}  // namespace

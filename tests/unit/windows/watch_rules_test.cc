#include "platform/windows/watch_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace platform::windows;

// An entry whose times tell which processor it was: idle = n, user = 0,
// kernel = n + 10 (idle inside), in seconds.
RawProcessorTimes Entry(std::uint64_t n) { return {n * 10'000'000, (n + 10) * 10'000'000, 0}; }

// The k-th entry of a group belongs to the k-th set bit of its mask. With by_bit the index is that
// bit's position, so 0b1101 yields 0, 2, 3; without it the index counts on across groups, so the
// second group of the last case starts at 2. Entries beyond the set bits are dropped, as Entry(9)
// is, and a zero mask numbers entries by position.
TEST(WindowsIndexedTimes, ProcessorsNumberedAsTheyArePinned) {
  struct Case {
    const char* name;
    std::vector<GroupTimes> groups;
    bool by_bit;
    std::vector<std::pair<std::int32_t, double>> cpu_idle;
  };
  const std::vector<Case> cases = {
      {"one group",
       {{0xF, {Entry(0), Entry(1), Entry(2), Entry(3)}}},
       true,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"mask unknown", {{0, {Entry(0), Entry(1)}}}, true, {{0, 0}, {1, 1}}},
      // Within the group, processor i is bit i: a gap in the active mask stays a gap.
      {"gap in the group", {{0b1101, {Entry(0), Entry(2), Entry(3)}}}, true, {{0, 0}, {2, 2}, {3, 3}}},
      {"more entries than active bits", {{0b11, {Entry(0), Entry(1), Entry(9)}}}, true, {{0, 0}, {1, 1}}},
      // Over groups, processor i is the i-th active one: no gaps.
      {"two groups",
       {{0b101, {Entry(0), Entry(2)}}, {0b11, {Entry(64), Entry(65)}}},
       false,
       {{0, 0}, {1, 2}, {2, 64}, {3, 65}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto times = IndexedTimes(c.groups, c.by_bit);
    ASSERT_EQ(times.size(), c.cpu_idle.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i].cpu, c.cpu_idle[i].first);
      EXPECT_DOUBLE_EQ(times[i].idle_s, c.cpu_idle[i].second);
      EXPECT_DOUBLE_EQ(times[i].total_s, c.cpu_idle[i].second + 10);  // kernel + user, idle counted once
      // These two must stay absent rather than zero, so that a missing reading is not taken for a
      // measured 0.
      EXPECT_EQ(times[i].iowait_s, std::nullopt);
      EXPECT_EQ(times[i].steal_s, std::nullopt);
    }
  }
}

// A program name has to come first, so "core 3" alone gives nothing, and "core 5" inside the
// quoted path is not picked up. Signs, trailing extra words and numbers beyond 32 bits are
// refused.
TEST(WindowsIndexFromCommandLine, LastTwoWordsAfterTheName) {
  const std::vector<std::pair<std::u16string, std::optional<std::int32_t>>> cases = {
      {u"\"C:\\Program Files\\Heatspindle\\Heatspindle.exe\" core 3", 3},
      {u"\"C:\\core 5\\Heatspindle.exe\" core 12", 12},
      {u"Heatspindle.exe core 0  ", 0},
      {u"Heatspindle.exe\tcore\t7", 7},
      {u"\"C:\\x\\Heatspindle.exe\" cores 3", std::nullopt},
      {u"\"C:\\x\\Heatspindle.exe\" core -1", std::nullopt},
      {u"\"C:\\x\\Heatspindle.exe\" core \u22121", std::nullopt},
      {u"\"C:\\x\\Heatspindle.exe\" core 99999999999", std::nullopt},
      {u"core 3", std::nullopt},
      {u"\"C:\\x\\Heatspindle.exe\" core 3 4", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& [line, index] : cases) {
    EXPECT_EQ(IndexFromCommandLine(line), index) << std::string(line.begin(), line.end());
  }
}

TEST(WindowsWatchRules, ExitTextAndMaskBits) {
  EXPECT_EQ(ExitText(0), "exit status 0x0");
  EXPECT_EQ(ExitText(0xC000013A), "exit status 0xC000013A");
  EXPECT_EQ(AllowedFromMask(0), std::vector<std::int32_t>{});
  EXPECT_EQ(AllowedFromMask(0x10), std::vector<std::int32_t>{4});
  EXPECT_EQ(AllowedFromMask(0x8000000000000005), (std::vector<std::int32_t>{0, 2, 63}));
}

TEST(WindowsWatchRules, GroupAffinityAsIndices) {
  // Three, two and 64 processors are active here, so group 0 owns indices 0 to 2, group 1 owns 3
  // and 4, and group 2 starts at 5.
  const std::vector<std::uint64_t> masks = {0b1011, 0b110, ~std::uint64_t{0}};
  EXPECT_EQ(AllowedInGroups(masks, 0, 0b1000), std::vector<std::int32_t>{2});  // bit 2 is not active
  EXPECT_EQ(AllowedInGroups(masks, 0, 0b0100), std::vector<std::int32_t>{});
  EXPECT_EQ(AllowedInGroups(masks, 1, 0b100), std::vector<std::int32_t>{4});
  EXPECT_EQ(AllowedInGroups(masks, 1, 0b111), (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(AllowedInGroups(masks, 2, 0b1), std::vector<std::int32_t>{5});
  // There is no group 3, which gives an empty list rather than an error.
  EXPECT_EQ(AllowedInGroups(masks, 3, 0b1), std::vector<std::int32_t>{});
}

TEST(WindowsWatchRules, IdentitiesFromPackagesAndCores) {
  // Group 0: one package of two cores of two threads, a fast one (class 1)
  // and a slow one; group 1: a package of two single-thread cores.
  const std::vector<std::uint64_t> active = {0b1111, 0b11};
  const std::vector<ProcessorRelation> packages = {{0, {{0, 0b1111}}}, {0, {{1, 0b11}}}};
  std::vector<ProcessorRelation> cores = {
      {1, {{0, 0b0011}}}, {0, {{0, 0b1100}}}, {0, {{1, 0b01}}}, {0, {{1, 0b10}}}};
  struct Case {
    std::optional<std::uint16_t> own_group;  // none: the program spans the groups
    std::int32_t index;
    std::string os_name;
    std::optional<std::int32_t> package;
    std::optional<std::int32_t> core;
    std::vector<std::int32_t> siblings;
    std::optional<std::string> core_type;
  };
  const Case cases[] = {
      {std::nullopt, 1, "group 0 CPU 1", 0, 0, {0, 1}, "efficiency class 1"},
      {std::nullopt, 2, "group 0 CPU 2", 0, 1, {2, 3}, "efficiency class 0"},
      {std::nullopt, 5, "group 1 CPU 1", 1, 1, {5}, "efficiency class 0"},
      {std::nullopt, 6, "", std::nullopt, std::nullopt, {}, std::nullopt},  // past the active processors
      {1, 0, "group 1 CPU 0", 1, 0, {0}, "efficiency class 0"},             // bit 0 of group 1
      {0, 3, "group 0 CPU 3", 0, 1, {2, 3}, "efficiency class 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const auto identities = IdentitiesFromRelations(packages, cores, active, c.own_group, {c.index});
    ASSERT_EQ(identities.size(), 1U);
    const platform::CpuIdentity& identity = identities.front();
    EXPECT_EQ(identity.index, c.index);
    EXPECT_EQ(identity.os_name, c.os_name);
    EXPECT_EQ(identity.package, c.package);
    EXPECT_EQ(identity.core, c.core);
    EXPECT_EQ(identity.siblings, c.siblings);
    EXPECT_EQ(identity.core_type, c.core_type);
  }
  // One class over every core: no kind to tell.
  cores.front().efficiency_class = 0;
  EXPECT_FALSE(IdentitiesFromRelations(packages, cores, active, std::nullopt, {1}).front().core_type);
}

}  // namespace

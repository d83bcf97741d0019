// Machines of several processor groups, as GetLogicalProcessorInformationEx
// lays them out: the byte buffers it writes, built here record by record,
// read by the program's parser and taken through every rule that places a
// worker or reads it back, for a launcher that runs in one group (Windows 10,
// Server 2019) and for one that spans them all (Windows 11).

#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/processor_records.h"
#include "platform/windows/processor_rules.h"
#include "platform/windows/start_child.h"
#include "platform/windows/watch_rules.h"

namespace {

using namespace platform::windows;
using Record = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// Appends one record of `relation` with `payload` after its header, its
// size rounded up to 8 as the system's are.
void Append(std::vector<std::uint8_t>& buffer, LOGICAL_PROCESSOR_RELATIONSHIP relation,
            const std::vector<std::uint8_t>& payload) {
  const DWORD size = static_cast<DWORD>((offsetof(Record, Processor) + payload.size() + 7) / 8 * 8);
  const std::size_t start = buffer.size();
  buffer.resize(start + size);
  std::memcpy(buffer.data() + start + offsetof(Record, Relationship), &relation, sizeof relation);
  std::memcpy(buffer.data() + start + offsetof(Record, Size), &size, sizeof size);
  std::memcpy(buffer.data() + start + offsetof(Record, Processor), payload.data(), payload.size());
}

template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::vector<std::uint8_t> GroupRecord(const std::vector<std::uint64_t>& masks) {
  std::vector<std::uint8_t> payload;
  Put<WORD>(payload, offsetof(GROUP_RELATIONSHIP, MaximumGroupCount), static_cast<WORD>(masks.size()));
  Put<WORD>(payload, offsetof(GROUP_RELATIONSHIP, ActiveGroupCount), static_cast<WORD>(masks.size()));
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const std::size_t info = offsetof(GROUP_RELATIONSHIP, GroupInfo) + i * sizeof(PROCESSOR_GROUP_INFO);
    const auto count = static_cast<BYTE>(std::popcount(masks[i]));
    Put<BYTE>(payload, info + offsetof(PROCESSOR_GROUP_INFO, MaximumProcessorCount), count);
    Put<BYTE>(payload, info + offsetof(PROCESSOR_GROUP_INFO, ActiveProcessorCount), count);
    Put<KAFFINITY>(payload, info + offsetof(PROCESSOR_GROUP_INFO, ActiveProcessorMask), masks[i]);
  }
  return payload;
}

// A core or package record over one group; `efficiency` at Reserved[0],
// where MinGW's header keeps EfficiencyClass.
std::vector<std::uint8_t> ProcessorRecord(WORD group, std::uint64_t mask, BYTE efficiency) {
  std::vector<std::uint8_t> payload;
  Put<BYTE>(payload, offsetof(PROCESSOR_RELATIONSHIP, Flags), std::popcount(mask) > 1 ? LTP_PC_SMT : 0);
  Put<BYTE>(payload, offsetof(PROCESSOR_RELATIONSHIP, Reserved), efficiency);
  Put<WORD>(payload, offsetof(PROCESSOR_RELATIONSHIP, GroupCount), 1);
  const std::size_t affinity = offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
  Put<KAFFINITY>(payload, affinity + offsetof(GROUP_AFFINITY, Mask), mask);
  Put<WORD>(payload, affinity + offsetof(GROUP_AFFINITY, Group), group);
  return payload;
}

// A machine of `sockets` packages, each one group of `threads` processors
// (two a core), as Windows groups whole NUMA nodes: what it writes for
// RelationAll, groups first, then each package followed by its cores.
struct Machine {
  const char* name;
  int sockets;
  int threads;  // per socket, even

  std::uint64_t GroupMask() const { return threads == 64 ? ~0ULL : (1ULL << threads) - 1; }

  std::vector<std::uint8_t> Records() const {
    std::vector<std::uint8_t> buffer;
    Append(buffer, RelationGroup, GroupRecord(std::vector<std::uint64_t>(sockets, GroupMask())));
    for (int socket = 0; socket < sockets; ++socket) {
      const auto group = static_cast<WORD>(socket);
      Append(buffer, RelationProcessorPackage, ProcessorRecord(group, GroupMask(), 0));
      for (int core = 0; core < threads / 2; ++core)
        Append(buffer, RelationProcessorCore, ProcessorRecord(group, 0b11ULL << (2 * core), 0));
    }
    return buffer;
  }
};

// An entry whose idle time tells its group and place: group * 1000 + k s.
RawProcessorTimes Entry(int group, int k) {
  const auto idle = static_cast<std::uint64_t>(group * 1000 + k) * 10'000'000;
  return {idle, idle, 0};
}

const Machine kMachines[] = {
    {"2 groups of 36 (two sockets of 18 cores)", 2, 36},
    {"2 groups of 64 (two sockets of 32 cores)", 2, 64},
    {"4 groups of 40 (four sockets of 20 cores)", 4, 40},
};

TEST(WindowsProcessorGroups, RecordsReadBackAsLaidOut) {
  for (const Machine& machine : kMachines) {
    SCOPED_TRACE(machine.name);
    const std::vector<std::uint8_t> records = machine.Records();
    EXPECT_EQ(GroupMasksFromRecords(records),
              std::vector<std::uint64_t>(machine.sockets, machine.GroupMask()));
    const auto packages = RelationsFromRecords(records, false);
    const auto cores = RelationsFromRecords(records, true);
    ASSERT_EQ(packages.size(), static_cast<std::size_t>(machine.sockets));
    ASSERT_EQ(cores.size(), static_cast<std::size_t>(machine.sockets * machine.threads / 2));
    EXPECT_EQ(packages.back().masks.front().group, machine.sockets - 1);
    EXPECT_EQ(cores.back().masks.front().mask, 0b11ULL << (machine.threads - 2));
    // A buffer cut inside a record gives the records before it, and no more.
    const auto cut = std::span(records).first(records.size() - 4);
    EXPECT_EQ(RelationsFromRecords(cut, true).size(), cores.size() - 1);
    EXPECT_TRUE(GroupMasksFromRecords(std::span(records).first(20)).empty());
  }
}

// Before Windows 11 a process runs in one group: the launcher's workers and
// the soak's load are started to inherit it, a worker's index is bit i of
// that group, and the soak reads that group's times and each worker's mask
// with its group.
TEST(WindowsProcessorGroups, ALauncherInOneGroupKeepsItsWorkersThere) {
  for (const Machine& machine : kMachines) {
    const std::vector<std::uint8_t> records = machine.Records();
    const std::vector<std::uint64_t> masks = GroupMasksFromRecords(records);
    const auto packages = RelationsFromRecords(records, false);
    const auto cores = RelationsFromRecords(records, true);
    for (int own = 0; own < machine.sockets; ++own) {
      SCOPED_TRACE(std::string(machine.name) + ", launcher in group " + std::to_string(own));
      const auto group = static_cast<std::uint16_t>(own);
      ProcessorReadings readings{1, masks, machine.GroupMask(), 0, std::nullopt, group};
      readings.system_processors = static_cast<std::uint32_t>(machine.threads);
      EXPECT_FALSE(SpansGroups(readings));
      EXPECT_EQ(CountProcessors(readings), machine.threads);
      EXPECT_EQ(OwnGroup(readings), group);

      ASSERT_TRUE(ChildrenInheritGroup(readings));
      const bool inherit = ChildrenInheritGroup(readings);
      EXPECT_EQ(WorkerSetup(u"C:\\Heatspindle.exe", u"Heatspindle", {u"core", u"3"}, nullptr, inherit).flags,
                static_cast<DWORD>(INHERIT_PARENT_AFFINITY));
      EXPECT_NE(
          LoadSetup(u"C:\\Heatspindle.exe", {}, L"", {}, nullptr, inherit).flags & INHERIT_PARENT_AFFINITY,
          0u);

      const std::int32_t last = machine.threads - 1;
      const auto identities = IdentitiesFromRelations(packages, cores, masks, group, {0, 3, last});
      const std::string prefix = "group " + std::to_string(own) + " CPU ";
      EXPECT_EQ(identities[0].os_name, prefix + "0");
      EXPECT_EQ(identities[1].os_name, prefix + "3");
      EXPECT_EQ(identities[2].os_name, prefix + std::to_string(last));
      EXPECT_EQ(identities[1].package, own);
      EXPECT_EQ(identities[1].core, 1);
      EXPECT_EQ(identities[1].siblings, (std::vector<std::int32_t>{2, 3}));

      // The plain query tells this group's entries: processor i is its i-th.
      std::vector<RawProcessorTimes> entries;
      for (int k = 0; k < machine.threads; ++k) entries.push_back(Entry(own, k));
      const auto times = IndexedTimes({{masks[group], entries}}, true);
      ASSERT_EQ(times.size(), static_cast<std::size_t>(machine.threads));
      EXPECT_EQ(times[3].cpu, 3);
      EXPECT_DOUBLE_EQ(times[3].idle_s, own * 1000 + 3);

      // A worker pinned to bit 3 is pinned to processor 3 in this group
      // alone; in any other it is on none of the processors watched.
      EXPECT_EQ(AllowedInOwnGroup(0b1000, {group}, group), std::vector<std::int32_t>{3});
      EXPECT_EQ(AllowedInOwnGroup(0b1000, {}, group), std::vector<std::int32_t>{3});  // groups unread
      for (int other = 0; other < machine.sockets; ++other) {
        if (other == own) continue;
        EXPECT_TRUE(AllowedInOwnGroup(0b1000, {static_cast<std::uint16_t>(other)}, group).empty()) << other;
      }
    }
  }
}

// From Windows 11 a process spans every group: nothing is inherited, the
// index counts active processors through the groups, the worker pins its
// thread by group, and the soak reads every group.
TEST(WindowsProcessorGroups, ALauncherOverEveryGroupNumbersThemAll) {
  for (const Machine& machine : kMachines) {
    SCOPED_TRACE(machine.name);
    const std::vector<std::uint8_t> records = machine.Records();
    const std::vector<std::uint64_t> masks = GroupMasksFromRecords(records);
    const auto groups = static_cast<std::uint16_t>(machine.sockets);
    const ProcessorReadings readings{
        groups,       masks,       machine.GroupMask(), static_cast<std::uint32_t>(machine.threads),
        std::nullopt, std::nullopt};
    const std::int32_t total = machine.sockets * machine.threads;
    EXPECT_TRUE(SpansGroups(readings));
    EXPECT_FALSE(ChildrenInheritGroup(readings));
    EXPECT_EQ(CountProcessors(readings), total);
    EXPECT_EQ(WorkerSetup(u"C:\\Heatspindle.exe", u"Heatspindle", {u"core", u"0"}, nullptr, false).flags, 0u);

    const std::int32_t first_of_last = total - machine.threads;
    EXPECT_EQ(ProcessorInGroups(masks, first_of_last + 1),
              (GroupProcessor{static_cast<std::uint16_t>(groups - 1), 1}));
    EXPECT_EQ(ProcessorInGroups(masks, total), std::nullopt);
    const auto identities =
        IdentitiesFromRelations(RelationsFromRecords(records, false), RelationsFromRecords(records, true),
                                masks, std::nullopt, {first_of_last + 1});
    EXPECT_EQ(identities[0].os_name, "group " + std::to_string(groups - 1) + " CPU 1");
    EXPECT_EQ(identities[0].package, groups - 1);
    EXPECT_EQ(identities[0].siblings, (std::vector<std::int32_t>{first_of_last, first_of_last + 1}));
    EXPECT_EQ(AllowedInGroups(masks, static_cast<std::uint16_t>(groups - 1), 0b10),
              std::vector<std::int32_t>{first_of_last + 1});

    std::vector<GroupTimes> times_by_group;
    for (int g = 0; g < machine.sockets; ++g) {
      std::vector<RawProcessorTimes> entries;
      for (int k = 0; k < machine.threads; ++k) entries.push_back(Entry(g, k));
      times_by_group.push_back({masks[g], entries});
    }
    const auto times = IndexedTimes(times_by_group, false);
    ASSERT_EQ(times.size(), static_cast<std::size_t>(total));
    EXPECT_DOUBLE_EQ(times[first_of_last + 1].idle_s, (machine.sockets - 1) * 1000 + 1);
  }
}

// One group on the machine: the start values stay those of old.
TEST(WindowsProcessorGroups, OneGroupInheritsNothingSpecial) {
  EXPECT_FALSE(ChildrenInheritGroup({1, {0xFF}, 0xFF, 8, std::nullopt, 0}));
  EXPECT_FALSE(ChildrenInheritGroup({std::nullopt, {0xFF}, 0xFF, 8, std::nullopt, std::nullopt}));  // Wine
  EXPECT_FALSE(ChildrenInheritGroup({std::nullopt, {}, 0xFF, 8, std::nullopt, std::nullopt}));
}

}  // namespace

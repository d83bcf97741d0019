#pragma once

// Pure rules behind the Windows processor count and pinning: functions of
// what the OS reports, so that they can be tested on tables of readings.

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::windows {

/// JobObjectCpuRateControlInformation, as its fields come.
struct JobCpuRate {
  std::uint32_t control_flags = 0;
  std::uint32_t cpu_rate = 0;  // the union's 32 bits: CpuRate, or MinRate (low) and MaxRate (high)
};

struct ProcessorReadings {
  std::optional<std::uint16_t> process_groups;        // GetProcessGroupAffinity's group count
  std::vector<std::uint64_t> active_masks;            // RelationGroup: ActiveProcessorMask of each group
  std::optional<std::uint64_t> affinity_mask;         // GetProcessAffinityMask's process mask
  std::uint32_t system_processors = 0;                // GetSystemInfo's dwNumberOfProcessors
  std::optional<JobCpuRate> job;                      // none when the process is in no job
  std::optional<std::uint16_t> group = std::nullopt;  // the process's group when it runs in one; none: unread
};

/// The share of the machine a job's CPU rate caps its processes to, in
/// hundredths of a percent (a hard cap, or MaxRate); 0 when it caps nothing.
std::uint32_t JobCpuCap(const JobCpuRate& job);

/// True when the process may run on several processor groups of a machine
/// that has several.
bool SpansGroups(const ProcessorReadings& readings);

/// The group this process numbers its processors in when it does not span
/// groups: the one it runs in, or group 0 when that cannot be read.
std::uint16_t OwnGroup(const ProcessorReadings& readings);

/// True when the machine has several processor groups and this process runs
/// in one of them. A process started then lands in a group of the system's
/// choosing (round-robin before Windows 11), so one that must run on this
/// process's processors is started to inherit its affinity.
bool ChildrenInheritGroup(const ProcessorReadings& readings);

/// The processor count: all active processors when the process spans groups,
/// else the bits of the affinity mask (0 counts as 64, unreadable as 1), then
/// capped by a job's CPU rate.
std::int32_t CountProcessors(const ProcessorReadings& readings);

/// The processors' worth of time a job's CPU rate allows (1.5 for 25 % of 6);
/// none when it caps nothing.
std::optional<double> CpuShare(const ProcessorReadings& readings);

struct GroupProcessor {
  std::uint16_t group = 0;
  std::uint8_t number = 0;
  friend bool operator==(const GroupProcessor&, const GroupProcessor&) = default;
};

/// The group and number within it of the processor with the machine-wide
/// `index`, counting the set bits of the groups' active masks in order (a
/// mask may have gaps: the n-th active processor of a group is its n-th set
/// bit); none past the end.
std::optional<GroupProcessor> ProcessorInGroups(const std::vector<std::uint64_t>& active_masks,
                                                std::int32_t index);

}  // namespace platform::windows

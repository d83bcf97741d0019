#pragma once

// Pure rules behind the soak's readings on Windows: functions of what the OS
// reports, so that they can be tested on tables of readings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/load_watch.h"

namespace platform::windows {

/// One processor's SystemProcessorPerformanceInformation entry, in 100 ns
/// units; kernel time includes idle time.
struct RawProcessorTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

/// The entries of one processor group: the k-th is the group's k-th active
/// processor (the k-th set bit of its active mask; a mask of 0 is taken as
/// every bit).
struct GroupTimes {
  std::uint64_t active_mask = 0;
  std::vector<RawProcessorTimes> entries;
};

/// The times by processor index, ascending. The program numbers processors
/// as it pins them: within its own group (`by_bit`, `groups` that group
/// alone) processor i is bit i of the mask; over several groups processor i
/// is the i-th active processor counted through the groups in order.
std::vector<ProcessorTimes> IndexedTimes(const std::vector<GroupTimes>& groups, bool by_bit);

/// The processor index that a command line names: its last two arguments,
/// "core" and a decimal index, after the program's own name.
std::optional<std::int32_t> IndexFromCommandLine(std::u16string_view command_line);

/// How a process that has ended ended: "exit status 0xC000013A".
std::string ExitText(std::uint32_t code);

/// The processors an affinity mask allows, ascending: its set bits.
std::vector<std::int32_t> AllowedFromMask(std::uint64_t mask);

/// The processors a worker's process mask allows, numbered as a process that
/// runs in `own_group` numbers them (bit i of that group): the mask's bits
/// when the worker runs in that group too (or its groups are unknown), none
/// when it runs in any other, whose processors have no such number.
std::vector<std::int32_t> AllowedInOwnGroup(std::uint64_t mask,
                                            const std::vector<std::uint16_t>& worker_groups,
                                            std::uint16_t own_group);

/// The processor indices that a group affinity allows over several groups,
/// ascending: the i-th active processor counted through the groups' active
/// masks in order (as ProcessorInGroups numbers them); bits that are not
/// active are left out.
std::vector<std::int32_t> AllowedInGroups(const std::vector<std::uint64_t>& active_masks, std::uint16_t group,
                                          std::uint64_t mask);

/// One RelationProcessorCore or RelationProcessorPackage record of
/// GetLogicalProcessorInformationEx: the processors it holds, by group.
struct ProcessorRelation {
  std::uint8_t efficiency_class = 0;  // a core's; higher is faster
  struct GroupMask {
    std::uint16_t group = 0;
    std::uint64_t mask = 0;
  };
  std::vector<GroupMask> masks;
};

/// The identities of `indices` from the package and core records, in the
/// order of `indices`. An index names bit i of `own_group`'s mask, or, with
/// no own group (the program spans groups), the i-th active processor over
/// the groups (ProcessorInGroups). Windows gives packages and cores no ids:
/// a package is its record's place among the packages, a core its place
/// among the cores of its package. The efficiency class is the kind of core
/// where the cores' classes differ.
std::vector<CpuIdentity> IdentitiesFromRelations(const std::vector<ProcessorRelation>& packages,
                                                 const std::vector<ProcessorRelation>& cores,
                                                 const std::vector<std::uint64_t>& active_masks,
                                                 std::optional<std::uint16_t> own_group,
                                                 const std::vector<std::int32_t>& indices);

}  // namespace platform::windows

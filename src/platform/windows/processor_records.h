#pragma once

// What GetLogicalProcessorInformationEx writes, read from its bytes: a pure
// function of the buffer, so that layouts of many processor groups can be
// tested on a machine of one.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/windows/watch_rules.h"

namespace platform::windows {

/// The active processor mask of each group, in group order, from the first
/// RelationGroup record among `records`; none when there is none.
std::vector<std::uint64_t> GroupMasksFromRecords(std::span<const std::uint8_t> records);

/// The RelationProcessorCore (`cores`) or RelationProcessorPackage records
/// among `records`, in their order. A record whose size runs past the buffer
/// ends the reading.
std::vector<ProcessorRelation> RelationsFromRecords(std::span<const std::uint8_t> records, bool cores);

}  // namespace platform::windows

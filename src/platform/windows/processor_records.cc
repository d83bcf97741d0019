#include "platform/windows/processor_records.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace platform::windows {
namespace {

using Record = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// A field of type T at `offset` within `record`, copied out: the buffer
// promises no alignment. Zero when it lies past the record.
template <typename T>
T Field(std::span<const std::uint8_t> record, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= record.size()) std::memcpy(&value, record.data() + offset, sizeof(T));
  return value;
}

// Calls `visit` with each whole record of `relation`, its bytes from its start.
template <typename Visit>
void ForEachRecord(std::span<const std::uint8_t> records, LOGICAL_PROCESSOR_RELATIONSHIP relation,
                   Visit&& visit) {
  std::size_t offset = 0;
  while (offset + offsetof(Record, Processor) <= records.size()) {
    const std::span<const std::uint8_t> rest = records.subspan(offset);
    const auto size = Field<DWORD>(rest, offsetof(Record, Size));
    if (size < offsetof(Record, Processor) || size > rest.size()) break;
    if (Field<LOGICAL_PROCESSOR_RELATIONSHIP>(rest, offsetof(Record, Relationship)) == relation &&
        !visit(rest.first(size))) {
      break;
    }
    offset += size;
  }
}

}  // namespace

std::vector<std::uint64_t> GroupMasksFromRecords(std::span<const std::uint8_t> records) {
  std::vector<std::uint64_t> masks;
  ForEachRecord(records, RelationGroup, [&](std::span<const std::uint8_t> record) {
    constexpr std::size_t kGroup = offsetof(Record, Group);
    const auto count = Field<WORD>(record, kGroup + offsetof(GROUP_RELATIONSHIP, ActiveGroupCount));
    for (WORD i = 0; i < count; ++i) {
      const std::size_t info =
          kGroup + offsetof(GROUP_RELATIONSHIP, GroupInfo) + i * sizeof(PROCESSOR_GROUP_INFO);
      if (info + sizeof(PROCESSOR_GROUP_INFO) > record.size()) break;
      masks.push_back(Field<KAFFINITY>(record, info + offsetof(PROCESSOR_GROUP_INFO, ActiveProcessorMask)));
    }
    return false;  // the first group record tells every group
  });
  return masks;
}

std::vector<ProcessorRelation> RelationsFromRecords(std::span<const std::uint8_t> records, bool cores) {
  std::vector<ProcessorRelation> relations;
  constexpr std::size_t kProcessor = offsetof(Record, Processor);
  ForEachRecord(
      records, cores ? RelationProcessorCore : RelationProcessorPackage,
      [&](std::span<const std::uint8_t> record) {
        ProcessorRelation relation;
        // EfficiencyClass, which MinGW's header names Reserved[0].
        relation.efficiency_class =
            Field<BYTE>(record, kProcessor + offsetof(PROCESSOR_RELATIONSHIP, Reserved));
        const auto count = Field<WORD>(record, kProcessor + offsetof(PROCESSOR_RELATIONSHIP, GroupCount));
        for (WORD i = 0; i < count; ++i) {
          const std::size_t mask =
              kProcessor + offsetof(PROCESSOR_RELATIONSHIP, GroupMask) + i * sizeof(GROUP_AFFINITY);
          if (mask + sizeof(GROUP_AFFINITY) > record.size()) break;
          relation.masks.push_back({Field<WORD>(record, mask + offsetof(GROUP_AFFINITY, Group)),
                                    Field<KAFFINITY>(record, mask + offsetof(GROUP_AFFINITY, Mask))});
        }
        relations.push_back(relation);
        return true;
      });
  return relations;
}

}  // namespace platform::windows

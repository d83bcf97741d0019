// The processor readings on Windows: groups, the affinity mask, the job's CPU rate.

#include "platform/windows/processors.h"

#include <windows.h>

#include <vector>

namespace platform::windows {
namespace {

ProcessorReadings ReadProcessors() {
  ProcessorReadings readings;
  const HANDLE self = GetCurrentProcess();

  USHORT groups[64] = {};
  USHORT group_count = 64;
  // The count goes in as the array's capacity and comes out as the number of groups. On failure
  // the reading stays empty, which SpansGroups takes as 0.
  if (GetProcessGroupAffinity(self, &group_count, groups)) readings.process_groups = group_count;

  DWORD size = 0;
  // This call has no buffer and fails by design; it only fetches the size needed.
  GetLogicalProcessorInformationEx(RelationGroup, nullptr, &size);
  if (size > 0) {
    std::vector<std::uint8_t> buffer(size);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    // RelationGroup yields a single record that holds all groups, so there is no walk over further
    // records.
    if (GetLogicalProcessorInformationEx(RelationGroup, info, &size) && info->Relationship == RelationGroup) {
      for (WORD i = 0; i < info->Group.ActiveGroupCount; ++i) {
        readings.active_masks.push_back(info->Group.GroupInfo[i].ActiveProcessorMask);
      }
    }
  }

  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(self, &process_mask, &system_mask)) readings.affinity_mask = process_mask;

  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  readings.system_processors = system.dwNumberOfProcessors;

  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  // A null job handle asks about the job this process runs in; when the query fails, the reading
  // stays empty and no cap applies.
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr)) {
    readings.job = JobCpuRate{rate.ControlFlags, rate.CpuRate};
  }
  return readings;
}

}  // namespace

const ProcessorReadings& CurrentProcessors() {
  // Later changes to affinity or job limits go unseen, and callers on several threads share this
  // one initialization.
  static const ProcessorReadings readings = ReadProcessors();
  return readings;
}

}  // namespace platform::windows

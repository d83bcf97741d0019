// The processor readings on Windows: groups, the affinity mask, the job's CPU rate.

#include "platform/windows/processors.h"

#include <windows.h>

#include <span>
#include <vector>

#include "platform/windows/processor_records.h"

namespace platform::windows {
namespace {

ProcessorReadings ReadProcessors() {
  ProcessorReadings readings;
  const HANDLE self = GetCurrentProcess();

  USHORT groups[64] = {};
  USHORT group_count = 64;
  if (GetProcessGroupAffinity(self, &group_count, groups)) {
    readings.process_groups = group_count;
    if (group_count == 1) readings.group = groups[0];
  }

  DWORD size = 0;
  GetLogicalProcessorInformationEx(RelationGroup, nullptr, &size);
  std::vector<std::uint8_t> records(size);
  if (size > 0 &&
      GetLogicalProcessorInformationEx(
          RelationGroup, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(records.data()), &size)) {
    readings.active_masks = GroupMasksFromRecords(std::span(records).first(size));
  }

  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(self, &process_mask, &system_mask)) readings.affinity_mask = process_mask;

  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  readings.system_processors = system.dwNumberOfProcessors;

  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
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

// Error texts and processor readings on Windows.

#include "platform/windows/system.h"

#include <windows.h>

#include <vector>

#include "platform/windows/launch_rules.h"
#include "platform/windows/text.h"

namespace platform::windows {

// Each call asks Windows afresh, and a code without a message gives nullopt rather than an empty
// text.
std::optional<std::u16string> SystemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast: Windows stores there the block it allocates. FORMAT_MESSAGE_IGNORE_INSERTS is
  // needed because no arguments are passed for placeholders such as %1.
  const DWORD length =
      FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return std::nullopt;
  std::u16string text = FromWide(std::wstring_view(buffer, length));
  // The text was copied above, so the block can go; memory that FormatMessageW allocates must be
  // released with LocalFree.
  LocalFree(buffer);
  return text;
}

OsError ErrorFromCode(std::uint32_t code) { return {code, ErrorText(code, SystemMessage(code))}; }

namespace {

ProcessorReadings ReadProcessors() {
  ProcessorReadings readings;
  const HANDLE self = GetCurrentProcess();

  USHORT groups[64] = {};
  USHORT group_count = 64;
  if (GetProcessGroupAffinity(self, &group_count, groups)) readings.process_groups = group_count;

  DWORD size = 0;
  // Called without a buffer just to learn the size: the call fails and leaves in size the bytes
  // that the second call needs.
  GetLogicalProcessorInformationEx(RelationGroup, nullptr, &size);
  if (size > 0) {
    std::vector<std::uint8_t> buffer(size);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (GetLogicalProcessorInformationEx(RelationGroup, info, &size) && info->Relationship == RelationGroup) {
      for (WORD i = 0; i < info->Group.ActiveGroupCount; ++i) {
        readings.active_per_group.push_back(info->Group.GroupInfo[i].ActiveProcessorCount);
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
  // A null job handle means the job this process runs in. Outside a job the query fails and
  // readings.job keeps its initial state.
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr)) {
    readings.job = JobCpuRate{rate.ControlFlags, rate.CpuRate};
  }
  return readings;
}

}  // namespace

const ProcessorReadings& Processors() {
  // A local static is initialised once even if several threads make the first call together. Later
  // changes to affinity or job limits are not picked up.
  static const ProcessorReadings readings = ReadProcessors();
  return readings;
}

}  // namespace platform::windows

// Processor affinity on Windows: the process mask within one group, the
// thread's group affinity when the process spans several groups.

#include "platform/affinity.h"

#include <windows.h>

#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"
#include "platform/windows/support.h"

namespace platform {
namespace {

using SetProcessAffinityMaskFunction = BOOL(WINAPI*)(HANDLE, DWORD_PTR);

// Looked up by name on the first call and kept; null when kernel32 has no such function, which the
// caller must check.
SetProcessAffinityMaskFunction SetProcessAffinityMaskEntry() {
  static const auto entry = reinterpret_cast<SetProcessAffinityMaskFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessAffinityMask")));
  return entry;
}

std::optional<OsError> PinToGroupProcessor(std::int32_t index, const windows::ProcessorReadings& readings) {
  const auto place = windows::ProcessorInGroups(readings.active_masks, index);
  if (!place) return windows::ErrorFromCode(ERROR_INVALID_PARAMETER);
  // Zeroed first because the structure's reserved members must be zero.
  GROUP_AFFINITY affinity{};
  affinity.Group = place->group;
  // Processor 5 of the group gives 0x20. The 1 has the mask's own type, so that the shift reaches
  // the high processors.
  affinity.Mask = KAFFINITY{1} << place->number;
  // The worker runs its load on this, its only thread.
  if (!SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr))
    return windows::ErrorFromCode(GetLastError());
  return std::nullopt;
}

}  // namespace

std::optional<OsError> PinCurrentProcess(std::int32_t index, std::int64_t mask) {
  const windows::ProcessorReadings& readings = windows::CurrentProcessors();
  // A process mask describes a single group, so here `mask` is ignored and only `index` counts.
  if (windows::SpansGroups(readings)) return PinToGroupProcessor(index, readings);

  const HANDLE process = OpenProcess(PROCESS_SET_INFORMATION, FALSE, GetCurrentProcessId());
  if (process == nullptr) return windows::ErrorFromCode(GetLastError());
  const SetProcessAffinityMaskFunction set_mask = SetProcessAffinityMaskEntry();
  // This error stands if the function was not found.
  DWORD error = ERROR_PROC_NOT_FOUND;
  if (set_mask != nullptr) {
    // The error is taken at once, since CloseHandle below could replace it.
    error = set_mask(process, static_cast<DWORD_PTR>(mask)) ? ERROR_SUCCESS : GetLastError();
  }
  CloseHandle(process);
  if (error != ERROR_SUCCESS) return windows::ErrorFromCode(error);
  return std::nullopt;
}

}  // namespace platform

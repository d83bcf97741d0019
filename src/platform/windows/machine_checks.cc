// Machine checks on Windows: WHEA-Logger's events from the System log, by a
// subscription to those that come from now on, and each processor's APIC ID.

#include "platform/machine_checks.h"

#include <intrin.h>
#include <windows.h>
#include <winevt.h>

#include <cstring>

namespace platform {
namespace {

constexpr wchar_t kQuery[] = L"*[System[Provider[@Name='Microsoft-Windows-WHEA-Logger']]]";

std::string CpuVendor() {
  int regs[4] = {};
  __cpuid(regs, 0);
  char vendor[13] = {};
  std::memcpy(vendor, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[3], 4);
  std::memcpy(vendor + 8, &regs[2], 4);
  return vendor;
}

// The APIC ID of each active processor over the groups, in order, read by
// CPUID on a thread pinned to it; empty where one cannot be pinned.
std::vector<std::uint32_t> ReadApicIds() {
  std::vector<std::uint32_t> ids;
  const HANDLE thread = GetCurrentThread();
  GROUP_AFFINITY before{};
  if (!GetThreadGroupAffinity(thread, &before)) return ids;
  const WORD groups = GetActiveProcessorGroupCount();
  for (WORD group = 0; group < groups; ++group) {
    const DWORD count = GetActiveProcessorCount(group);
    for (DWORD i = 0; i < count && i < 64; ++i) {
      GROUP_AFFINITY one{};
      one.Group = group;
      one.Mask = KAFFINITY{1} << i;
      if (!SetThreadGroupAffinity(thread, &one, nullptr)) {
        SetThreadGroupAffinity(thread, &before, nullptr);
        return {};
      }
      int regs[4] = {};
      __cpuid(regs, 0);
      const auto max_leaf = static_cast<std::uint32_t>(regs[0]);
      __cpuid(regs, 1);
      const auto leaf1_ebx = static_cast<std::uint32_t>(regs[1]);
      int topology[4] = {};
      if (max_leaf >= 0xB) __cpuidex(topology, 0xB, 0);
      // The rule of soak::ApicIdOfCpuid, which the tests hold to its table.
      const auto ebx = static_cast<std::uint32_t>(topology[1]);
      ids.push_back(max_leaf >= 0xB && (ebx & 0xFFFF) != 0 ? static_cast<std::uint32_t>(topology[3])
                                                           : leaf1_ebx >> 24);
    }
  }
  SetThreadGroupAffinity(thread, &before, nullptr);
  return ids;
}

std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text != 0; ++text) narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return narrow;
}

}  // namespace

struct MachineCheckSource::State {
  HANDLE signal = nullptr;
  EVT_HANDLE subscription = nullptr;
};

MachineCheckSource::MachineCheckSource() : state_(std::make_unique<State>()) {
  format_ = MachineCheckFormat::kWheaEvent;
  vendor_ = CpuVendor();
  state_->signal = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (state_->signal != nullptr)
    state_->subscription = EvtSubscribe(nullptr, state_->signal, L"System", kQuery, nullptr, nullptr, nullptr,
                                        EvtSubscribeToFutureEvents);
  if (state_->subscription == nullptr) {
    const DWORD error = GetLastError();
    // Wine's ntdll names itself; Wine keeps no event log to subscribe to.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
      unavailable_ = "no WHEA event log under Wine";
    } else {
      unavailable_ =
          "no WHEA event log: the subscription to its events failed (error " + std::to_string(error) + ")";
    }
    return;
  }
  apic_ids_ = ReadApicIds();
  if (apic_ids_.empty()) unavailable_ = "the processors' APIC IDs could not be read";
}

MachineCheckSource::~MachineCheckSource() {
  if (state_->subscription != nullptr) EvtClose(state_->subscription);
  if (state_->signal != nullptr) CloseHandle(state_->signal);
}

std::vector<std::string> MachineCheckSource::Take() {
  std::vector<std::string> events;
  if (state_->subscription == nullptr || WaitForSingleObject(state_->signal, 0) != WAIT_OBJECT_0)
    return events;
  // Reset before the events are taken: one that comes while they are sets it again.
  ResetEvent(state_->signal);
  EVT_HANDLE got[16];
  DWORD returned = 0;
  while (EvtNext(state_->subscription, 16, got, 0, 0, &returned)) {
    for (DWORD i = 0; i < returned; ++i) {
      DWORD used = 0, properties = 0;
      EvtRender(nullptr, got[i], EvtRenderEventXml, 0, nullptr, &used, &properties);
      std::wstring xml(used / sizeof(wchar_t) + 1, L'\0');
      if (EvtRender(nullptr, got[i], EvtRenderEventXml, static_cast<DWORD>(xml.size() * sizeof(wchar_t)),
                    xml.data(), &used, &properties))
        events.push_back(Narrow(xml.c_str()));
      EvtClose(got[i]);
    }
  }
  return events;
}

}  // namespace platform

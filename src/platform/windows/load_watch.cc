// The soak's readings on Windows: processor times from ntdll, processes by
// toolhelp and their handles, no sensors. The ntdll calls are found at run
// time, so that a Windows (or Wine) without one still gives the rest.

#include "platform/load_watch.h"

#include <windows.h>
// Needs windows.h first.
#include <tlhelp32.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/windows/processor_records.h"
#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"
#include "platform/windows/support.h"
#include "platform/windows/watch_rules.h"
#include "utf8.h"

namespace platform {
namespace {

// What winternl.h declares in part or not at all, as ntdll defines it.
using NtStatus = LONG;
constexpr ULONG kSystemProcessorPerformanceInformation = 8;
constexpr ULONG kProcessCommandLineInformation = 60;

struct ProcessorPerformance {
  LARGE_INTEGER idle_time;
  LARGE_INTEGER kernel_time;
  LARGE_INTEGER user_time;
  LARGE_INTEGER reserved1[2];
  ULONG reserved2;
};

struct CountedString {
  USHORT length;  // in bytes
  USHORT maximum_length;
  PWSTR buffer;
};

using QuerySystem = NtStatus(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using QuerySystemEx = NtStatus(NTAPI*)(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG);
using QueryProcess = NtStatus(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using GetVersion = NtStatus(NTAPI*)(OSVERSIONINFOW*);

template <typename Function>
Function NtdllEntry(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

std::vector<windows::RawProcessorTimes> ToRaw(const std::vector<ProcessorPerformance>& entries) {
  std::vector<windows::RawProcessorTimes> raw;
  raw.reserve(entries.size());
  for (const ProcessorPerformance& entry : entries) {
    raw.push_back({static_cast<std::uint64_t>(entry.idle_time.QuadPart),
                   static_cast<std::uint64_t>(entry.kernel_time.QuadPart),
                   static_cast<std::uint64_t>(entry.user_time.QuadPart)});
  }
  return raw;
}

// The entries of one query: its return length tells how many it filled.
template <typename Query>
std::vector<ProcessorPerformance> QueryEntries(std::size_t room, Query&& query) {
  std::vector<ProcessorPerformance> entries(room);
  ULONG length = 0;
  const NtStatus status =
      query(entries.data(), static_cast<ULONG>(entries.size() * sizeof(ProcessorPerformance)), &length);
  if (status < 0) return {};
  entries.resize(std::min<std::size_t>(room, length / sizeof(ProcessorPerformance)));
  return entries;
}

std::uint64_t FileTimeUnits(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::uint64_t> CreationTime(DWORD id) {
  const windows::Owned process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!process || !GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) return std::nullopt;
  return FileTimeUnits(creation);
}

std::optional<std::u16string> CommandLineOf(HANDLE process) {
  static const auto query = NtdllEntry<QueryProcess>("NtQueryInformationProcess");
  if (query == nullptr) return std::nullopt;
  ULONG length = 0;
  query(process, kProcessCommandLineInformation, nullptr, 0, &length);
  if (length < sizeof(CountedString)) return std::nullopt;
  // The counted string and, after it, its characters, in one buffer of
  // pointer-aligned storage.
  std::vector<std::uint64_t> buffer((length + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (query(process, kProcessCommandLineInformation, buffer.data(), length, &length) < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const CountedString*>(buffer.data());
  if (text->buffer == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(text->buffer), text->length / sizeof(wchar_t));
}

// Wine tells another process's times as almost nothing (8.0: 0.03 s for a
// worker that has run 8 s), but reads each of its threads' times from Linux.
bool UnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Calls `visit` with a query handle of each live thread of process `id`.
template <typename Visit>
void ForEachThread(DWORD id, Visit&& visit) {
  const windows::Owned snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != id) continue;
    const windows::Owned thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (thread) visit(thread.get());
  }
}

// The CPU time of the live threads of process `id`, in 100 ns units.
std::uint64_t ThreadTimes(DWORD id) {
  std::uint64_t sum = 0;
  ForEachThread(id, [&](HANDLE thread) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (GetThreadTimes(thread, &creation, &exit, &kernel, &user))
      sum += FileTimeUnits(kernel) + FileTimeUnits(user);
  });
  return sum;
}

// The processors that the threads of process `id` may run on, as indices
// over the groups: a worker on a machine of several groups pins its thread,
// not its process (PinCurrentProcess).
std::vector<std::int32_t> ThreadGroupAllowed(DWORD id, const std::vector<std::uint64_t>& active_masks) {
  std::vector<std::int32_t> allowed;
  ForEachThread(id, [&](HANDLE thread) {
    GROUP_AFFINITY affinity{};
    if (GetThreadGroupAffinity(thread, &affinity)) {
      const auto more_allowed = windows::AllowedInGroups(active_masks, affinity.Group, affinity.Mask);
      allowed.insert(allowed.end(), more_allowed.begin(), more_allowed.end());
    }
  });
  std::ranges::sort(allowed);
  const auto [first, last] = std::ranges::unique(allowed);
  allowed.erase(first, last);
  return allowed;
}

// The core (`cores`) or package records of GetLogicalProcessorInformationEx, in its order.
std::vector<windows::ProcessorRelation> Relations(bool cores) {
  const LOGICAL_PROCESSOR_RELATIONSHIP relation = cores ? RelationProcessorCore : RelationProcessorPackage;
  DWORD size = 0;
  GetLogicalProcessorInformationEx(relation, nullptr, &size);
  std::vector<std::uint8_t> records(size);
  if (size == 0 ||
      !GetLogicalProcessorInformationEx(
          relation, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(records.data()), &size))
    return {};
  return windows::RelationsFromRecords(std::span(records).first(size), cores);
}

// The groups that the threads of `process` run in; none when unread (Wine
// has no GetProcessGroupAffinity).
std::vector<std::uint16_t> GroupsOf(HANDLE process) {
  USHORT groups[64] = {};
  USHORT count = 64;
  if (!GetProcessGroupAffinity(process, &count, groups)) return {};
  return {groups, groups + count};
}

std::string WideToUtf8(const wchar_t* text) { return utf8::ToBytes(windows::FromWide(text)); }

}  // namespace

std::vector<ProcessorTimes> ReadProcessorTimes() {
  const windows::ProcessorReadings& readings = windows::CurrentProcessors();
  const std::size_t room = std::max<std::size_t>(readings.system_processors, 64);
  std::vector<windows::GroupTimes> groups;
  if (windows::SpansGroups(readings)) {
    // The plain query tells the calling thread's group alone; the Ex query
    // takes the group to tell.
    static const auto query = NtdllEntry<QuerySystemEx>("NtQuerySystemInformationEx");
    if (query == nullptr) return {};
    for (std::size_t group = 0; group < readings.active_masks.size(); ++group) {
      USHORT number = static_cast<USHORT>(group);
      const auto entries = QueryEntries(room, [&](PVOID data, ULONG size, PULONG length) {
        return query(kSystemProcessorPerformanceInformation, &number, sizeof number, data, size, length);
      });
      if (entries.empty()) return {};
      groups.push_back({readings.active_masks[group], ToRaw(entries)});
    }
    return windows::IndexedTimes(groups, false);
  }
  // The workers run in this process's group. The Ex query names it; where
  // it is missing (Wine), the plain one tells the calling thread's group,
  // which is this process's.
  const std::uint16_t own = windows::OwnGroup(readings);
  static const auto query_ex = NtdllEntry<QuerySystemEx>("NtQuerySystemInformationEx");
  std::vector<ProcessorPerformance> entries;
  if (query_ex != nullptr) {
    USHORT number = own;
    entries = QueryEntries(room, [&](PVOID data, ULONG size, PULONG length) {
      return query_ex(kSystemProcessorPerformanceInformation, &number, sizeof number, data, size, length);
    });
  }
  static const auto query = NtdllEntry<QuerySystem>("NtQuerySystemInformation");
  if (entries.empty() && query != nullptr) {
    entries = QueryEntries(room, [&](PVOID data, ULONG size, PULONG length) {
      return query(kSystemProcessorPerformanceInformation, data, size, length);
    });
  }
  if (entries.empty()) return {};
  const std::uint64_t mask = own < readings.active_masks.size() ? readings.active_masks[own] : 0;
  groups.push_back({mask, ToRaw(entries)});
  return windows::IndexedTimes(groups, true);
}

TimesReasons ProcessorTimesReasons() {
  return {.iowait = "Windows does not account I/O wait per processor",
          .steal = "Windows does not account time stolen by the hypervisor"};
}

std::vector<CpuIdentity> ReadCpuIdentities(const std::vector<std::int32_t>& indices) {
  const windows::ProcessorReadings& readings = windows::CurrentProcessors();
  std::optional<std::uint16_t> own_group;
  if (!windows::SpansGroups(readings)) own_group = windows::OwnGroup(readings);
  return windows::IdentitiesFromRelations(Relations(false), Relations(true), readings.active_masks, own_group,
                                          indices);
}

std::optional<std::uint64_t> ReadMigrations(std::int64_t /*id*/) { return std::nullopt; }

std::optional<std::string> MigrationsReason() {
  return "Windows keeps no record of the processors a thread ran on";
}

// A job's CPU rate cap is refused before the soak starts, and Windows tells
// no thread's last processor without a trace session: neither is read.
std::optional<double> ReadQuotaThrottledSeconds() { return std::nullopt; }

// A suspended process is not told from one that runs without reading each thread's suspend count.
bool ReadStopped(std::int64_t /*id*/) { return false; }

std::vector<TaskOnCpu> ReadTasksOnCpu(std::int32_t /*cpu*/, const std::vector<std::int64_t>& /*except*/) {
  return {};
}

std::vector<std::int64_t> ChildrenOf(std::int64_t id) {
  std::vector<std::int64_t> children;
  const windows::Owned snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  // A parent id may be that of an ended process whose id was reused: a child
  // is the parent's only when it was created after the parent.
  const auto parent_created = CreationTime(static_cast<DWORD>(id));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != static_cast<DWORD>(id) || entry.th32ProcessID == static_cast<DWORD>(id))
      continue;
    const auto created = CreationTime(entry.th32ProcessID);
    if (parent_created && created && *created < *parent_created) continue;
    children.push_back(entry.th32ProcessID);
  }
  std::ranges::sort(children);
  return children;
}

namespace {

// The process `id`, opened for its readings: none when it is gone; a null
// handle when it is there but refused.
std::optional<windows::Owned> OpenForReading(std::int64_t id) {
  windows::Owned process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  // No such process: gone. Any other refusal leaves it unread but there.
  if (!process && GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;
  return process;
}

// What a reading holds but the index, from `process` (null: refused, unread).
ProcessReading ReadOpened(const windows::Owned& process, std::int64_t id) {
  ProcessReading reading;
  reading.id = id;
  if (!process) return reading;
  // The wait, not the exit code, tells whether it runs: a process may exit with STILL_ACTIVE's 259.
  DWORD code = 0;
  const DWORD wait = WaitForSingleObject(process.get(), 0);
  const bool has_code = GetExitCodeProcess(process.get(), &code) != 0;
  reading.running = wait == WAIT_TIMEOUT || (wait != WAIT_OBJECT_0 && has_code && code == STILL_ACTIVE);
  if (!reading.running && has_code) {
    reading.end = windows::ExitText(code);
    reading.stop_signal = code == STATUS_CONTROL_C_EXIT;
  }

  FILETIME creation{}, exit{}, kernel{}, user{};
  std::uint64_t units = 0;
  if (GetProcessTimes(process.get(), &creation, &exit, &kernel, &user))
    units = FileTimeUnits(kernel) + FileTimeUnits(user);
  if (UnderWine() && reading.running) units = std::max(units, ThreadTimes(static_cast<DWORD>(id)));
  reading.cpu_seconds = static_cast<double>(units) * 1e-7;
  // A worker pins itself to a single bit of its group's mask, or over
  // several groups its thread to one processor (PinCurrentProcess). A mask
  // counts in this process's numbering only in this process's group.
  const windows::ProcessorReadings& processors = windows::CurrentProcessors();
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (windows::SpansGroups(processors)) {
    reading.allowed = ThreadGroupAllowed(static_cast<DWORD>(id), processors.active_masks);
  } else if (GetProcessAffinityMask(process.get(), &process_mask, &system_mask)) {
    reading.allowed =
        windows::AllowedInOwnGroup(process_mask, GroupsOf(process.get()), windows::OwnGroup(processors));
  }
  return reading;
}

}  // namespace

std::optional<ProcessReading> ReadKnownProcess(std::int64_t id) {
  const std::optional<windows::Owned> process = OpenForReading(id);
  if (!process) return std::nullopt;
  return ReadOpened(*process, id);
}

std::optional<ProcessReading> ReadNewProcess(std::int64_t id) {
  const std::optional<windows::Owned> process = OpenForReading(id);
  if (!process) return std::nullopt;
  ProcessReading reading = ReadOpened(*process, id);
  if (!*process) return reading;
  if (const auto line = CommandLineOf(process->get())) reading.index = windows::IndexFromCommandLine(*line);
  if (!reading.index && reading.allowed.size() == 1) reading.index = reading.allowed.front();
  return reading;
}

SensorReadings ReadSensors(const std::vector<std::int32_t>& cpus) {
  SensorReadings readings;
  for (const std::int32_t cpu : cpus) {
    CpuSensors sensors;
    sensors.cpu = cpu;
    readings.cpus.push_back(sensors);
  }
  const std::string reason = "Windows offers no sensor interface that this program reads";
  readings.temperature_reason = reason;
  readings.frequency_reason = reason;
  readings.throttle_reason = reason;
  return readings;
}

MachineInfo ReadMachineInfo() {
  MachineInfo info;
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size)) info.host = WideToUtf8(name);

  wchar_t model[256] = {};
  DWORD bytes = sizeof model - sizeof model[0];
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, model, &bytes) == ERROR_SUCCESS) {
    info.cpu_model = WideToUtf8(model);
    while (!info.cpu_model.empty() && info.cpu_model.back() == ' ') info.cpu_model.pop_back();
  }

  // GetVersionEx tells a manifest's version, not the system's; RtlGetVersion the system's.
  if (const auto get_version = NtdllEntry<GetVersion>("RtlGetVersion")) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version(&version) >= 0) {
      info.os = "Windows " + std::to_string(version.dwMajorVersion) + "." +
                std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
    }
  }
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      info.arch = "x86_64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      info.arch = "aarch64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      info.arch = "x86";
      break;
    default:
      break;
  }
  info.online_processors = static_cast<std::int32_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  return info;
}

}  // namespace platform

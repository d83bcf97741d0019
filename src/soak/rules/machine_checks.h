#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

/// One machine-check record as the OS logged it: the processor that read
/// the bank, the bank and its status (IA32_MCi_STATUS), as a Linux trace
/// event, a kernel log line or a Windows WHEA event names them.
struct MachineCheckRecord {
  std::int32_t os_cpu = -1;              // the kernel CPU (Linux); -1: named by its APIC ID alone
  std::optional<std::uint32_t> apic_id;  // the processor's APIC ID, where the record names it
  std::int32_t bank = 0;
  std::uint64_t status = 0;
  std::optional<std::uint64_t> address;  // IA32_MCi_ADDR, where valid
  std::optional<double> monotonic_s;     // when the kernel traced it (the monotonic clock)
};

/// Whose a machine check is: a core-scoped bank's cache, TLB or internal
/// error is that core's (all its SMT threads'); a shared bank's, or a memory
/// controller's, bus's, interconnect's or external error, is the node's.
enum class MachineCheckScope { kCore, kNode };

/// A machine check read during the soak, classified and tied to a processor.
struct MachineCheck {
  MachineCheckRecord record;
  double at_s = 0;                  // since the soak's start
  std::optional<std::int32_t> cpu;  // the processor index it names, where the soak numbers it
  MachineCheckScope scope = MachineCheckScope::kNode;
  bool corrected = true;  // the status's UC bit clear
  std::string kind;       // "a data cache read error"
};

/// The record of one line of an `mce:mce_record` trace event (a trace
/// instance's trace_pipe, trace clock "mono"), or nothing for another line.
std::optional<MachineCheckRecord> ParseTraceLine(std::string_view line);

/// The record of one kernel log line ("mce: [Hardware Error]: CPU 1:
/// Machine Check: 0 Bank 1: 9000000000000134", as /dev/kmsg or dmesg gives
/// it), or nothing for another line.
std::optional<MachineCheckRecord> ParseKernelLogLine(std::string_view line);

/// The record of one Windows WHEA-Logger event, rendered as XML (its
/// EventData's ApicId, MCABank, MciStat, MciAddr), or nothing for an event
/// without a bank's status.
std::optional<MachineCheckRecord> ParseWheaEvent(std::string_view xml);

/// The architectural MCA error code (status bits 15:0) in words: "a data
/// cache read error", "a memory controller read error (channel 0)".
std::string ErrorKind(std::uint64_t status);

/// Whether bank `bank` of a processor of `vendor` ("GenuineIntel",
/// "AuthenticAMD"; any other is taken as Intel's) reports for its core alone.
bool CoreScopedBank(std::string_view vendor, std::int32_t bank);

/// The scope of an error of `status` in bank `bank`.
MachineCheckScope ScopeOf(std::string_view vendor, std::int32_t bank, std::uint64_t status);

/// `record`, read `at_s` into the soak, classified; `cpu` as the caller
/// numbers the processor it names.
MachineCheck Classify(const MachineCheckRecord& record, std::string_view vendor, double at_s,
                      std::optional<std::int32_t> cpu);

/// "corrected machine check in bank 1 at 12 s (a data cache read error,
/// status 0x9000000000000134)".
std::string MachineCheckText(const MachineCheck& check);

/// The processor index of each APIC ID (parallel lists), for a record that
/// names its processor by APIC ID alone; nothing for an unknown ID.
std::optional<std::int32_t> ProcessorOfApicId(std::uint32_t apic_id,
                                              const std::vector<std::uint32_t>& apic_ids);

/// A processor's initial APIC ID from its own CPUID: the x2APIC ID of leaf
/// 0x1F or 0xB (EDX) where the highest leaf has one (its EBX nonzero), else
/// the 8-bit ID of leaf 1 (EBX bits 31:24).
std::uint32_t ApicIdOfCpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ebx, std::uint32_t topology_ebx,
                            std::uint32_t topology_edx);

}  // namespace soak

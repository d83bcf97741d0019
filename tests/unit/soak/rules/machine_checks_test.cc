#include "soak/rules/machine_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using soak::MachineCheckScope;

soak::MachineCheckRecord Record(std::int32_t cpu, std::int32_t bank, std::uint64_t status,
                                std::optional<std::uint64_t> address = std::nullopt) {
  soak::MachineCheckRecord record;
  record.os_cpu = cpu;
  record.bank = bank;
  record.status = status;
  record.address = address;
  return record;
}

// Recorded in a Debian 12 guest (kernel 6.1, QEMU -cpu max,vendor=GenuineIntel)
// after `mce 2 1 0x9000000000000134 0 0 0` and `mce 1 7 0x9000000000000090 0 0x1234000 0`.
constexpr char kTraceCore[] =
    "     kworker/2:0-27      [002] .....    35.083514: mce_record: CPU: 2, MCGc/s: 100010a/0, MC1: "
    "9000000000000134, IPID: 0000000000000000, ADDR/MISC/SYND: "
    "0000000000000000/0000000000000000/0000000000000000, RIP: 00:<0000000000000000>, TSC: 0, PROCESSOR: "
    "0:60fb1, TIME: 1799082015, SOCKET: 0, APIC: 2";
constexpr char kTraceNode[] =
    "     kworker/1:2-145     [001] .....    39.072856: mce_record: CPU: 1, MCGc/s: 100010a/0, MC7: "
    "9000000000000090, IPID: 0000000000000000, ADDR/MISC/SYND: "
    "0000000000000000/0000000000000000/0000000000000000, RIP: 00:<0000000000000000>, TSC: 0, PROCESSOR: "
    "0:60fb1, TIME: 1799082019, SOCKET: 0, APIC: 1";
// An uncorrected one with a valid address and a two-digit bank, APIC ID in hex.
constexpr char kTraceAddress[] =
    "  <idle>-0 [013] d.h1. 912.5: mce_record: CPU: 13, MCGc/s: 1000c14/5, MC12: bc00000001010091, IPID: "
    "0000000000000000, ADDR/MISC/SYND: 00000000beef1000/0000000000000086/0000000000000000, RIP: "
    "00:<0000000000000000>, TSC: 0, PROCESSOR: 0:50657, TIME: 1, SOCKET: 1, APIC: 1a";

struct Parsed {
  const char* line;
  std::int32_t cpu, bank;
  std::uint64_t status;
  std::optional<std::uint64_t> address;
  std::optional<std::uint32_t> apic;
  std::optional<double> at;
};

TEST(MachineChecks, ParsesRecordedLines) {
  const Parsed cases[] = {
      {kTraceCore, 2, 1, 0x9000000000000134, std::nullopt, 2, 35.083514},
      {kTraceNode, 1, 7, 0x9000000000000090, std::nullopt, 1, 39.072856},
      {kTraceAddress, 13, 12, 0xbc00000001010091, 0xbeef1000, 0x1a, 912.5},
  };
  for (const Parsed& c : cases) {
    const auto record = soak::ParseTraceLine(c.line);
    ASSERT_TRUE(record) << c.line;
    EXPECT_EQ(record->os_cpu, c.cpu);
    EXPECT_EQ(record->bank, c.bank);
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->address, c.address);
    EXPECT_EQ(record->apic_id, c.apic);
    EXPECT_EQ(record->monotonic_s, c.at);
  }
  // The kernel log of the same guest (dmesg's and /dev/kmsg's message).
  const Parsed log[] = {
      {"mce: [Hardware Error]: CPU 2: Machine Check: 0 Bank 1: 9000000000000134", 2, 1, 0x9000000000000134,
       std::nullopt, std::nullopt, std::nullopt},
      {"[   39.107510] mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 7: 9000000000000090", 1, 7,
       0x9000000000000090, std::nullopt, std::nullopt, std::nullopt},
      {"mce: [Hardware Error]: CPU 11: Machine Check Exception: 5 Bank 4: be00000000800400", 11, 4,
       0xbe00000000800400, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Parsed& c : log) {
    const auto record = soak::ParseKernelLogLine(c.line);
    ASSERT_TRUE(record) << c.line;
    EXPECT_EQ(record->os_cpu, c.cpu);
    EXPECT_EQ(record->bank, c.bank);
    EXPECT_EQ(record->status, c.status);
  }
  for (const char* other :
       {"mce: [Hardware Error]: Machine check events logged", "mce: [Hardware Error]: TSC 0 ",
        "mce: [Hardware Error]: PROCESSOR 0:60fb1 TIME 1799082015 SOCKET 0 APIC 2 microcode 1",
        "mce: CPU0: Thermal monitoring enabled (TM1)", ""}) {
    EXPECT_FALSE(soak::ParseKernelLogLine(other)) << other;
    EXPECT_FALSE(soak::ParseTraceLine(other)) << other;
  }
  EXPECT_FALSE(soak::ParseTraceLine(" sh-1 [000] ..... 1.0: sched_switch: prev_comm=sh"));
}

TEST(MachineChecks, ParsesWheaEvents) {
  // A WHEA-Logger event 19 (a corrected machine check) as EvtRender gives its XML.
  const std::string event =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
      "Name='Microsoft-Windows-WHEA-Logger'/><EventID>19</EventID></System><EventData>"
      "<Data Name=\"ErrorSource\">1</Data><Data Name=\"ApicId\">6</Data><Data Name=\"MCABank\">1</Data>"
      "<Data Name=\"MciStat\">0x9c00004000010134</Data><Data Name=\"MciAddr\">0x3f2a1c0</Data>"
      "<Data Name=\"MciMisc\">0x86</Data><Data Name=\"ErrorType\">9</Data></EventData></Event>";
  const auto record = soak::ParseWheaEvent(event);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->os_cpu, -1);
  EXPECT_EQ(record->apic_id, 6U);
  EXPECT_EQ(record->bank, 1);
  EXPECT_EQ(record->status, 0x9c00004000010134ULL);
  EXPECT_EQ(record->address, 0x3f2a1c0ULL);
  // A PCIe error (event 17) has no bank.
  EXPECT_FALSE(soak::ParseWheaEvent("<EventData><Data Name=\"ErrorSource\">4</Data></EventData>"));
  // Processors by APIC ID, as CPUID reads them on each.
  const std::vector<std::uint32_t> ids = {0, 2, 4, 6, 1, 3, 5, 7};
  EXPECT_EQ(soak::ProcessorOfApicId(6, ids), 3);
  EXPECT_EQ(soak::ProcessorOfApicId(1, ids), 4);
  EXPECT_EQ(soak::ProcessorOfApicId(9, ids), std::nullopt);
  EXPECT_EQ(soak::ApicIdOfCpuid(0x16, 0x06100800, 2, 0x23), 0x23U);  // leaf 0xB's x2APIC ID
  EXPECT_EQ(soak::ApicIdOfCpuid(0x16, 0x06100800, 0, 0), 6U);        // leaf 0xB empty: leaf 1's
  EXPECT_EQ(soak::ApicIdOfCpuid(0x0A, 0x02100800, 0, 0x23), 2U);     // no leaf 0xB
}

TEST(MachineChecks, ClassifiesByErrorCodeAndBank) {
  struct Case {
    const char* vendor;
    std::int32_t bank;
    std::uint64_t status;
    const char* kind;
    MachineCheckScope scope;
  };
  const auto core = MachineCheckScope::kCore, node = MachineCheckScope::kNode;
  const Case cases[] = {
      {"GenuineIntel", 1, 0x9000000000000134, "a data cache read error", core},
      {"GenuineIntel", 0, 0x9000000000000150, "an instruction cache instruction fetch error", core},
      {"GenuineIntel", 2, 0x9000000000000014, "a data TLB error", core},
      {"GenuineIntel", 3, 0x900000000000017a, "a cache eviction error", core},
      {"GenuineIntel", 3, 0x9000000000001136, "a data cache read error", core},  // the filtering bit
      {"GenuineIntel", 0, 0x9000000000000005, "an internal parity error", core},
      {"GenuineIntel", 1, 0x9000000000000406, "an internal error", core},
      // A cache's error in a shared bank: the last-level cache's, the node's.
      {"GenuineIntel", 9, 0x900000000000017a, "a cache eviction error", node},
      {"GenuineIntel", 7, 0x9000000000000090, "a memory controller read error (channel 0)", node},
      {"GenuineIntel", 1, 0x900000000000009f, "a memory controller read error", node},
      {"GenuineIntel", 8, 0x90000000000000c3, "a memory controller scrubbing error (channel 3)", node},
      {"GenuineIntel", 2, 0x9000000000000e0b, "an I/O error", node},
      {"GenuineIntel", 0, 0x9000000000000a15, "a bus or interconnect error", node},
      {"GenuineIntel", 1, 0x9000000000000003, "an external error", node},
      {"GenuineIntel", 4, 0x9000000000000001, "an unclassified error", node},
      {"GenuineIntel", 2, 0x9000000000000001, "an unclassified error", core},
      {"GenuineIntel", 2, 0x9000000000000040, "error code 0x0040", core},
      {"AuthenticAMD", 5, 0x9000000000000005, "an internal parity error", core},
      {"AuthenticAMD", 4, 0x9000000000000134, "a data cache read error", node},  // the northbridge
      {"AuthenticAMD", 6, 0x900000000000000c, "a cache hierarchy error", core},
      {"AuthenticAMD", 7, 0x900000000000000e, "a cache hierarchy error", node},  // an L3 slice
      {"", 3, 0x9000000000000134, "a data cache read error", core},
      {"", 4, 0x9000000000000134, "a data cache read error", node},
  };
  for (const Case& c : cases) {
    const soak::MachineCheck check = soak::Classify(Record(1, c.bank, c.status), c.vendor, 12, 1);
    EXPECT_EQ(check.kind, c.kind) << c.vendor << " bank " << c.bank << " " << std::hex << c.status;
    EXPECT_EQ(check.scope, c.scope) << c.vendor << " bank " << c.bank << " " << std::hex << c.status;
  }
}

TEST(MachineChecks, Text) {
  soak::MachineCheckRecord record = Record(1, 1, 0x9000000000000134);
  EXPECT_EQ(soak::MachineCheckText(soak::Classify(record, "GenuineIntel", 12, 1)),
            "corrected machine check in bank 1 at 12 s (a data cache read error, status 0x9000000000000134)");
  record = Record(13, 12, 0xbc00000001010091, 0xbeef1000);
  EXPECT_EQ(soak::MachineCheckText(soak::Classify(record, "GenuineIntel", 3.5, std::nullopt)),
            "uncorrected machine check in bank 12 at 3.5 s (a memory controller read error (channel 1), "
            "status 0xbc00000001010091, address 0xbeef1000)");
}

}  // namespace

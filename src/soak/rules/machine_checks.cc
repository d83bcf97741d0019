#include "soak/rules/machine_checks.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "soak/rules/format.h"

namespace soak {
namespace {

constexpr std::uint64_t kStatusUc = std::uint64_t{1} << 61;
constexpr std::uint64_t kStatusAddrv = std::uint64_t{1} << 58;

std::optional<std::uint64_t> Number(std::string_view text, int base) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop == text.data()) return std::nullopt;
  return value;
}

// The token of `base` digits right after `key` in `line`, or nothing.
std::optional<std::uint64_t> After(std::string_view line, std::string_view key, int base) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  std::size_t length = 0;
  while (length < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[length])) != 0 &&
         (base == 16 || std::isdigit(static_cast<unsigned char>(rest[length])) != 0))
    ++length;
  return Number(rest.substr(0, length), base);
}

// A WHEA field: decimal, or hexadecimal with 0x.
std::optional<std::uint64_t> DataField(std::string_view xml, std::string_view name) {
  const std::string open = "Name=\"" + std::string(name) + "\">";
  const std::size_t at = xml.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = xml.substr(at + open.size());
  value = value.substr(0, value.find('<'));
  const bool hex = value.starts_with("0x") || value.starts_with("0X");
  return Number(value, hex ? 16 : 10);
}

constexpr std::array<std::string_view, 16> kRequests = {
    "",         "read",     "write", "read", "write", "instruction fetch",
    "prefetch", "eviction", "snoop", "(9) ", "(10) ", "(11) ",
    "(12) ",    "(13) ",    "(14) ", "(15) "};
constexpr std::array<std::string_view, 4> kTransactions = {"instruction ", "data ", "", "(3) "};
constexpr std::array<std::string_view, 8> kMemory = {"",           "read ", "write ", "address/command ",
                                                     "scrubbing ", "(5) ",  "(6) ",   "(7) "};

enum class Kind { kCoreLike, kNodeLike, kByBank };

// The code's words and what it says of its scope.
std::pair<std::string, Kind> Decode(std::uint64_t status) {
  const auto code = static_cast<std::uint32_t>(status & 0xFFFF);
  switch (code) {
    case 0x0000:
      return {"no error code", Kind::kByBank};
    case 0x0001:
      return {"an unclassified error", Kind::kByBank};
    case 0x0002:
      return {"a microcode ROM parity error", Kind::kCoreLike};
    case 0x0003:
      return {"an external error", Kind::kNodeLike};
    case 0x0004:
      return {"an FRC error", Kind::kCoreLike};
    case 0x0005:
      return {"an internal parity error", Kind::kCoreLike};
    case 0x0006:
      return {"an SMM handler code access violation", Kind::kCoreLike};
    case 0x0400:
      return {"an internal timer error", Kind::kCoreLike};
    case 0x0E0B:
      return {"an I/O error", Kind::kNodeLike};
    default:
      break;
  }
  const std::uint32_t f = code & 0xEFFF;  // without the correction report filtering bit
  const std::uint32_t tt = (f >> 2) & 3;
  if ((f & 0xFFFC) == 0x000C) return {"a cache hierarchy error", Kind::kCoreLike};
  if ((f & 0xFFF0) == 0x0010) {
    return {"a" + std::string(tt == 0 ? "n " : " ") + std::string(kTransactions[tt]) + "TLB error",
            Kind::kCoreLike};
  }
  if ((f & 0xFF80) == 0x0080) {
    const std::uint32_t channel = f & 0xF;
    return {"a memory controller " + std::string(kMemory[(f >> 4) & 7]) + "error" +
                (channel == 0xF ? std::string() : " (channel " + std::to_string(channel) + ")"),
            Kind::kNodeLike};
  }
  if ((f & 0xFF00) == 0x0100) {
    const std::string_view request = kRequests[(f >> 4) & 0xF];
    const std::string words = std::string(kTransactions[tt]) + "cache " +
                              (request.empty() ? std::string() : std::string(request) + " ") + "error";
    return {(tt == 0 ? "an " : "a ") + words, Kind::kCoreLike};
  }
  if ((code & 0xFC00) == 0x0400) return {"an internal error", Kind::kCoreLike};
  if ((f & 0xF800) == 0x0800) return {"a bus or interconnect error", Kind::kNodeLike};
  char text[32];
  std::snprintf(text, sizeof text, "error code 0x%04x", code);
  return {text, Kind::kByBank};
}

}  // namespace

std::optional<MachineCheckRecord> ParseTraceLine(std::string_view line) {
  // "kworker/2:0-27 [002] ..... 35.083514: mce_record: CPU: 2, MCGc/s: 100010a/0, MC1: 9000000000000134,
  // IPID: ..., ADDR/MISC/SYND: 0000000000000000/..., ..., APIC: 2"
  const std::size_t event = line.find(": mce_record: ");
  if (event == std::string_view::npos) return std::nullopt;
  const std::string_view fields = line.substr(event + 14);
  MachineCheckRecord record;
  const auto cpu = After(fields, "CPU: ", 10);
  // "MC1: ", not "MCGc/s: "
  std::size_t mc = fields.find(", MC");
  while (mc != std::string_view::npos &&
         (mc + 4 >= fields.size() || std::isdigit(static_cast<unsigned char>(fields[mc + 4])) == 0))
    mc = fields.find(", MC", mc + 1);
  if (!cpu || mc == std::string_view::npos) return std::nullopt;
  std::string_view bank_text = fields.substr(mc + 4);
  const std::size_t colon = bank_text.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const auto bank = Number(bank_text.substr(0, colon), 10);
  const auto status = Number(bank_text.substr(colon + 2, bank_text.find(',') - colon - 2), 16);
  if (!bank || !status) return std::nullopt;
  record.os_cpu = static_cast<std::int32_t>(*cpu);
  record.bank = static_cast<std::int32_t>(*bank);
  record.status = *status;
  if (const std::size_t at = fields.find("ADDR/MISC"); at != std::string_view::npos) {
    const std::size_t value = fields.find(": ", at);
    if (value != std::string_view::npos && (record.status & kStatusAddrv) != 0)
      record.address = After(fields.substr(value), ": ", 16);
  }
  if (const auto apic = After(fields, "APIC: ", 16)) record.apic_id = static_cast<std::uint32_t>(*apic);
  // The timestamp: the last word before the event's name.
  const std::string_view before = line.substr(0, event);
  const std::size_t space = before.find_last_of(' ');
  const std::string_view stamp = space == std::string_view::npos ? before : before.substr(space + 1);
  double seconds = 0;
  if (std::from_chars(stamp.data(), stamp.data() + stamp.size(), seconds).ec == std::errc())
    record.monotonic_s = seconds;
  return record;
}

std::optional<MachineCheckRecord> ParseKernelLogLine(std::string_view line) {
  const std::size_t at = line.find("[Hardware Error]: CPU ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + 18);
  if (rest.find(": Machine Check") == std::string_view::npos) return std::nullopt;
  const auto cpu = After(rest, "CPU ", 10);
  const auto bank = After(rest, " Bank ", 10);
  const std::size_t bank_at = rest.find(" Bank ");
  if (!cpu || !bank || bank_at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = rest.find(": ", bank_at);
  if (colon == std::string_view::npos) return std::nullopt;
  const auto status = After(rest.substr(colon), ": ", 16);
  if (!status) return std::nullopt;
  MachineCheckRecord record;
  record.os_cpu = static_cast<std::int32_t>(*cpu);
  record.bank = static_cast<std::int32_t>(*bank);
  record.status = *status;
  return record;
}

std::optional<MachineCheckRecord> ParseWheaEvent(std::string_view xml) {
  const auto apic = DataField(xml, "ApicId");
  const auto bank = DataField(xml, "MCABank");
  const auto status = DataField(xml, "MciStat");
  if (!apic || !bank || !status) return std::nullopt;
  MachineCheckRecord record;
  record.apic_id = static_cast<std::uint32_t>(*apic);
  record.bank = static_cast<std::int32_t>(*bank);
  record.status = *status;
  if (const auto address = DataField(xml, "MciAddr"); address && (*status & kStatusAddrv) != 0)
    record.address = address;
  return record;
}

std::string ErrorKind(std::uint64_t status) { return Decode(status).first; }

bool CoreScopedBank(std::string_view vendor, std::int32_t bank) {
  // AMD: load-store, instruction fetch, L2, decode, execution and floating
  // point units are the core's (bank 4, the northbridge, and 7 on, L3 and
  // the data fabric's, are shared); Intel: banks 0 to 3 (instruction fetch,
  // data cache, data TLB, mid-level cache), then the package's and uncore's.
  if (vendor == "AuthenticAMD" || vendor == "HygonGenuine") return bank >= 0 && bank <= 6 && bank != 4;
  return bank >= 0 && bank <= 3;
}

MachineCheckScope ScopeOf(std::string_view vendor, std::int32_t bank, std::uint64_t status) {
  switch (Decode(status).second) {
    case Kind::kNodeLike:
      return MachineCheckScope::kNode;
    case Kind::kCoreLike:
    case Kind::kByBank:
      break;
  }
  return CoreScopedBank(vendor, bank) ? MachineCheckScope::kCore : MachineCheckScope::kNode;
}

MachineCheck Classify(const MachineCheckRecord& record, std::string_view vendor, double at_s,
                      std::optional<std::int32_t> cpu) {
  return {.record = record,
          .at_s = at_s,
          .cpu = cpu,
          .scope = ScopeOf(vendor, record.bank, record.status),
          .corrected = (record.status & kStatusUc) == 0,
          .kind = ErrorKind(record.status)};
}

std::string MachineCheckText(const MachineCheck& check) {
  char status[24];
  std::snprintf(status, sizeof status, "0x%016llx", static_cast<unsigned long long>(check.record.status));
  std::string text = std::string(check.corrected ? "corrected" : "uncorrected") + " machine check in bank " +
                     std::to_string(check.record.bank) + " at " + SecondsShort(check.at_s) + " (" +
                     check.kind + ", status " + status;
  if (check.record.address) {
    char address[24];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(*check.record.address));
    text += std::string(", address ") + address;
  }
  return text + ")";
}

std::optional<std::int32_t> ProcessorOfApicId(std::uint32_t apic_id,
                                              const std::vector<std::uint32_t>& apic_ids) {
  for (std::size_t i = 0; i < apic_ids.size(); ++i) {
    if (apic_ids[i] == apic_id) return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

std::uint32_t ApicIdOfCpuid(std::uint32_t max_leaf, std::uint32_t leaf1_ebx, std::uint32_t topology_ebx,
                            std::uint32_t topology_edx) {
  if (max_leaf >= 0xB && (topology_ebx & 0xFFFF) != 0) return topology_edx;
  return leaf1_ebx >> 24;
}

}  // namespace soak

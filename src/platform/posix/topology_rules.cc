// The processor identities from sysfs: topology, Intel's hybrid PMUs and
// Arm's capacities and MIDRs.

#include "platform/posix/topology_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>

#include "ascii.h"
#include "platform/posix/processor_rules.h"
#include "platform/posix/support.h"

namespace platform::posix {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A whole number in `base`, white space around it set aside ("0x" allowed in base 16).
template <typename Integer>
std::optional<Integer> ReadInteger(const std::string& path, int base = 10) {
  const auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  std::string_view digits = Trim(*text);
  if (base == 16 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
  Integer value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<int>> ReadCpuList(const std::string& path) {
  const auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return CpuList(*text);
}

std::string CpuFolder(const std::string& root, int cpu) {
  return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
}

// An Arm core's kind: its capacity and part number, what of them is there.
std::optional<std::string> ArmKind(const std::string& root, int cpu) {
  const std::string folder = CpuFolder(root, cpu);
  std::string kind;
  if (const auto capacity = ReadInteger<std::int64_t>(folder + "cpu_capacity"))
    kind = "capacity " + std::to_string(*capacity);
  if (const auto midr = ReadInteger<std::uint64_t>(folder + "regs/identification/midr_el1", 16)) {
    char part[16];
    std::snprintf(part, sizeof part, "part 0x%03x", static_cast<unsigned>((*midr >> 4) & 0xfff));
    kind += (kind.empty() ? "" : " ") + std::string(part);
  }
  if (kind.empty()) return std::nullopt;
  return kind;
}

// The kind of core of each CPU where the machine has more than one kind.
std::map<int, std::string> CoreKinds(const std::string& root) {
  std::map<int, std::string> kinds;
  for (const char* pmu : {"cpu_core", "cpu_atom"}) {
    for (const int cpu : ReadCpuList(root + "/sys/devices/" + pmu + "/cpus").value_or(std::vector<int>{}))
      kinds[cpu] = pmu;
  }
  if (!kinds.empty()) return kinds;
  for (const int cpu : OnlineCpus(root).value_or(std::vector<int>{})) {
    if (const auto kind = ArmKind(root, cpu)) kinds[cpu] = *kind;
  }
  const bool one_kind =
      std::ranges::all_of(kinds, [&](const auto& entry) { return entry.second == kinds.begin()->second; });
  if (one_kind) kinds.clear();
  return kinds;
}

}  // namespace

std::vector<CpuIdentity> CpuIdentitiesAt(const std::string& root, const std::vector<std::int32_t>& indices,
                                         const std::optional<std::vector<int>>& numbered) {
  const auto index_of = [&](int cpu) -> std::optional<std::int32_t> {
    if (!numbered) return cpu;
    const auto found = std::ranges::lower_bound(*numbered, cpu);
    if (found == numbered->end() || *found != cpu) return std::nullopt;
    return static_cast<std::int32_t>(found - numbered->begin());
  };
  const auto kinds = CoreKinds(root);
  std::vector<CpuIdentity> identities;
  identities.reserve(indices.size());
  for (const std::int32_t index : indices) {
    CpuIdentity identity;
    identity.index = index;
    identities.push_back(identity);
    if (index < 0 || (numbered && static_cast<std::size_t>(index) >= numbered->size())) continue;
    CpuIdentity& known = identities.back();
    known.os_cpu = CpuForIndex(index, numbered);
    known.os_name = "kernel CPU " + std::to_string(known.os_cpu);
    const std::string topology = CpuFolder(root, known.os_cpu) + "topology/";
    // -1: the firmware does not say (some Arm machines).
    if (const auto package = ReadInteger<std::int32_t>(topology + "physical_package_id"); package >= 0)
      known.package = package;
    if (const auto core = ReadInteger<std::int32_t>(topology + "core_id"); core >= 0) known.core = core;
    auto siblings = ReadCpuList(topology + "core_cpus_list");
    if (!siblings) siblings = ReadCpuList(topology + "thread_siblings_list");
    for (const int cpu : siblings.value_or(std::vector<int>{known.os_cpu})) {
      if (const auto sibling = index_of(cpu)) known.siblings.push_back(*sibling);
    }
    if (const auto kind = kinds.find(known.os_cpu); kind != kinds.end()) known.core_type = kind->second;
  }
  return identities;
}

}  // namespace platform::posix

#include "platform/windows/watch_rules.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>

#include "platform/windows/processor_rules.h"

namespace platform::windows {
namespace {

constexpr double kSecondsPerUnit = 1e-7;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The blank-separated words of a command line, a word in double quotes
// without them. The worker's command line is the name in quotes and plain
// words after it (CommandLine in launch_rules.h), so no escapes are needed.
std::vector<std::u16string_view> Words(std::u16string_view line) {
  // The views point into line, so they are valid only while its text lives.
  std::vector<std::u16string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    if (line[i] == u'"') {
      end = line.find(u'"', i + 1);
      // An unclosed quote takes the rest of the line; i then becomes size + 1, which ends the
      // loop.
      if (end == std::u16string_view::npos) end = line.size();
      words.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    while (end < line.size() && !IsBlank(line[end])) ++end;
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

}  // namespace

std::vector<ProcessorTimes> IndexedTimes(const std::vector<GroupTimes>& groups, bool by_bit) {
  std::vector<ProcessorTimes> all;
  std::int32_t index = 0;
  for (const GroupTimes& group : groups) {
    std::uint64_t mask = group.active_mask == 0 ? ~std::uint64_t{0} : group.active_mask;
    for (const RawProcessorTimes& raw : group.entries) {
      if (mask == 0) break;  // more entries than active processors
      const auto bit = static_cast<std::int32_t>(std::countr_zero(mask));
      // Clears the lowest set bit, so each entry takes the next active processor: a mask of 0b1101
      // gives bits 0, 2 and 3 in turn.
      mask &= mask - 1;
      ProcessorTimes times;
      times.cpu = by_bit ? bit : index;
      // Kernel time already holds the idle time, so kernel + user is the whole; adding idle would
      // count it twice.
      times.total_s = static_cast<double>(raw.kernel + raw.user) * kSecondsPerUnit;
      times.idle_s = static_cast<double>(raw.idle) * kSecondsPerUnit;
      all.push_back(times);
      ++index;
    }
    if (by_bit) break;
  }
  std::ranges::sort(all, {}, &ProcessorTimes::cpu);
  return all;
}

std::optional<std::int32_t> IndexFromCommandLine(std::u16string_view command_line) {
  const auto words = Words(command_line);
  // At least three words, so that the program's own name can't be taken for one of the two
  // arguments.
  if (words.size() < 3 || words[words.size() - 2] != u"core") return std::nullopt;
  const std::u16string_view digits = words.back();
  // Ten digits may still be too many for 32 bits: 2147483648 passes here and from_chars refuses it
  // as out of range.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::string ascii;
  for (const char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    ascii += static_cast<char>(c);
  }
  std::int32_t index = 0;
  const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), index);
  if (error != std::errc{}) return std::nullopt;
  return index;
}

std::string ExitText(std::uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "exit status 0x%X", static_cast<unsigned>(code));
  return text;
}

std::vector<std::int32_t> AllowedFromMask(std::uint64_t mask) {
  std::vector<std::int32_t> allowed;
  for (; mask != 0; mask &= mask - 1) allowed.push_back(static_cast<std::int32_t>(std::countr_zero(mask)));
  return allowed;
}

std::vector<std::int32_t> AllowedInOwnGroup(std::uint64_t mask,
                                            const std::vector<std::uint16_t>& worker_groups,
                                            std::uint16_t own_group) {
  if (std::ranges::any_of(worker_groups, [&](std::uint16_t group) { return group != own_group; })) return {};
  return AllowedFromMask(mask);
}

std::vector<std::int32_t> AllowedInGroups(const std::vector<std::uint64_t>& active_masks, std::uint16_t group,
                                          std::uint64_t mask) {
  std::vector<std::int32_t> allowed;
  if (group >= active_masks.size()) return allowed;
  std::int32_t first = 0;
  for (std::size_t g = 0; g < group; ++g) first += std::popcount(active_masks[g]);
  const std::uint64_t active = active_masks[group];
  for (std::uint64_t bits = mask & active; bits != 0; bits &= bits - 1) {
    // The active bits below this one give its rank in the group. With active 0b1101 and bit 3,
    // bits 0 and 2 lie below, so the index is first + 2.
    const std::uint64_t below = active & ((std::uint64_t{1} << std::countr_zero(bits)) - 1);
    allowed.push_back(first + std::popcount(below));
  }
  return allowed;
}

std::vector<CpuIdentity> IdentitiesFromRelations(const std::vector<ProcessorRelation>& packages,
                                                 const std::vector<ProcessorRelation>& cores,
                                                 const std::vector<std::uint64_t>& active_masks,
                                                 std::optional<std::uint16_t> own_group,
                                                 const std::vector<std::int32_t>& indices) {
  const auto holds = [](const ProcessorRelation& relation, const GroupProcessor& processor) {
    return std::ranges::any_of(relation.masks, [&](const ProcessorRelation::GroupMask& group) {
      return group.group == processor.group && ((group.mask >> processor.number) & 1) != 0;
    });
  };
  // A record's first processor, to tell which package holds a core.
  const auto first = [](const ProcessorRelation& relation) -> std::optional<GroupProcessor> {
    for (const ProcessorRelation::GroupMask& group : relation.masks) {
      if (group.mask != 0)
        return GroupProcessor{group.group, static_cast<std::uint8_t>(std::countr_zero(group.mask))};
    }
    return std::nullopt;
  };
  const auto package_of = [&](const GroupProcessor& processor) -> std::optional<std::int32_t> {
    for (std::size_t i = 0; i < packages.size(); ++i) {
      if (holds(packages[i], processor)) return static_cast<std::int32_t>(i);
    }
    return std::nullopt;
  };
  const auto indices_of = [&](const ProcessorRelation& relation) {
    std::vector<std::int32_t> found;
    for (const ProcessorRelation::GroupMask& group : relation.masks) {
      std::vector<std::int32_t> more;
      if (!own_group) {
        more = AllowedInGroups(active_masks, group.group, group.mask);
      } else if (group.group == *own_group) {
        more = AllowedFromMask(group.mask);
      }
      found.insert(found.end(), more.begin(), more.end());
    }
    std::ranges::sort(found);
    return found;
  };
  const bool classes_differ = std::ranges::any_of(cores, [&](const ProcessorRelation& core) {
    return core.efficiency_class != cores.front().efficiency_class;
  });

  std::vector<CpuIdentity> identities;
  identities.reserve(indices.size());
  for (const std::int32_t index : indices) {
    CpuIdentity& identity = identities.emplace_back();
    identity.index = index;
    std::optional<GroupProcessor> processor;
    if (!own_group) {
      processor = ProcessorInGroups(active_masks, index);
    } else if (index >= 0 && index < 64) {
      processor = GroupProcessor{*own_group, static_cast<std::uint8_t>(index)};
    }
    if (!processor) continue;
    identity.os_cpu = processor->number;
    identity.group = processor->group;
    identity.os_name =
        "group " + std::to_string(processor->group) + " CPU " + std::to_string(processor->number);
    identity.package = package_of(*processor);
    identity.siblings = {index};
    std::int32_t core_in_package = 0;
    for (const ProcessorRelation& core : cores) {
      if (!holds(core, *processor)) {
        const auto core_first = first(core);
        if (core_first && package_of(*core_first) == identity.package) ++core_in_package;
        continue;
      }
      identity.core = core_in_package;
      identity.siblings = indices_of(core);
      if (classes_differ) identity.core_type = "efficiency class " + std::to_string(core.efficiency_class);
      break;
    }
  }
  return identities;
}

}  // namespace platform::windows

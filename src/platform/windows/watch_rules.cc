/*
 * Turns raw Windows readings into the program's own processor numbers, and handles two small texts
 * about workers: the index in a command line and the exit status. The functions share no state and
 * make no system calls, so the caller gathers masks, times and command lines first. A processor is
 * numbered either by its bit within one group or by its rank among the active processors of all
 * groups. Times and allowed lists can be compared only when both use the same numbering.
 */
#include "platform/windows/watch_rules.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>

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

}  // namespace platform::windows

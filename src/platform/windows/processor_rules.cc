#include "platform/windows/processor_rules.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

namespace platform::windows {
namespace {

constexpr std::uint32_t kRateEnable = 0x1;
constexpr std::uint32_t kRateHardCap = 0x4;
constexpr std::uint32_t kRateMinMax = 0x10;

std::int64_t TotalActive(const ProcessorReadings& readings) {
  return std::accumulate(readings.active_masks.begin(), readings.active_masks.end(), std::int64_t{0},
                         [](std::int64_t sum, std::uint64_t mask) { return sum + std::popcount(mask); });
}

}  // namespace

std::uint32_t JobCpuCap(const JobCpuRate& job) {
  const auto has = [&](std::uint32_t flags) { return (job.control_flags & flags) == flags; };
  if (has(kRateEnable | kRateHardCap)) return job.cpu_rate;
  if (has(kRateEnable | kRateMinMax)) return job.cpu_rate >> 16;  // MaxRate
  return 0;
}

bool SpansGroups(const ProcessorReadings& readings) {
  return readings.process_groups.value_or(0) > 1 && readings.active_masks.size() > 1;
}

std::uint16_t OwnGroup(const ProcessorReadings& readings) { return readings.group.value_or(0); }

bool ChildrenInheritGroup(const ProcessorReadings& readings) {
  return readings.active_masks.size() > 1 && !SpansGroups(readings);
}

std::int32_t CountProcessors(const ProcessorReadings& readings) {
  std::int64_t count = 1;
  // A job's rate is a share of the whole machine, so this total stays machine-wide even where the
  // affinity mask narrows the count.
  std::int64_t total = readings.system_processors;
  if (SpansGroups(readings)) {
    count = total = TotalActive(readings);
  } else if (readings.affinity_mask) {
    count = *readings.affinity_mask == 0 ? 64 : std::popcount(*readings.affinity_mask);
  }
  if (readings.job) {
    const std::int64_t rate = JobCpuCap(*readings.job);
    // Rounds up, so part of a processor counts as one: rate 2500 of 6 processors gives (15000 +
    // 9999) / 10000 = 2. Rates of 0 or from 10000 up leave the count alone.
    if (rate >= 1 && rate <= 9999) count = std::min(count, (rate * total + 9999) / 10000);
  }
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(count, 1, std::numeric_limits<std::int32_t>::max()));
}

std::optional<double> CpuShare(const ProcessorReadings& readings) {
  if (!readings.job) return std::nullopt;
  const std::uint32_t rate = JobCpuCap(*readings.job);
  if (rate < 1 || rate > 9999) return std::nullopt;
  const std::int64_t total = SpansGroups(readings) ? TotalActive(readings) : readings.system_processors;
  return static_cast<double>(rate) * static_cast<double>(total) / 10000.0;
}

std::optional<GroupProcessor> ProcessorInGroups(const std::vector<std::uint64_t>& active_masks,
                                                std::int32_t index) {
  if (index < 0) return std::nullopt;
  std::int64_t rest = index;
  for (std::size_t group = 0; group < active_masks.size(); ++group) {
    std::uint64_t mask = active_masks[group];
    if (rest < std::popcount(mask)) {
      // With mask 0b10110 and rest 2, bits 1 and 2 are cleared and bit 4 gives the number.
      for (; rest > 0; --rest) mask &= mask - 1;  // clears the lowest set bit
      return GroupProcessor{static_cast<std::uint16_t>(group),
                            static_cast<std::uint8_t>(std::countr_zero(mask))};
    }
    rest -= std::popcount(mask);
  }
  return std::nullopt;
}

}  // namespace platform::windows

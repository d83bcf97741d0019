#include "soak/outputs/cpu_grid.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace soak {
namespace {

std::int32_t OsNumber(const CpuPlace& place, std::size_t index) {
  return place.os_cpu >= 0 ? place.os_cpu : static_cast<std::int32_t>(index);
}

}  // namespace

std::string GridGroup::Label() const {
  std::string label = package ? "package " + std::to_string(*package) : "";
  if (core_type) label += (label.empty() ? "" : ", ") + *core_type;
  return label.empty() ? "all CPUs" : label;
}

std::vector<GridGroup> GroupCpus(const std::vector<CpuPlace>& places) {
  // The core types in the order they are first met, ascending by OS number.
  std::vector<std::size_t> by_number(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) by_number[i] = i;
  std::ranges::stable_sort(by_number, {}, [&](std::size_t i) { return OsNumber(places[i], i); });
  std::vector<std::string> types;
  for (const std::size_t i : by_number) {
    const auto& type = places[i].core_type;
    if (type && std::ranges::find(types, *type) == types.end()) types.push_back(*type);
  }
  const auto type_rank = [&](const std::optional<std::string>& type) {
    return type ? static_cast<std::size_t>(std::ranges::find(types, *type) - types.begin()) : types.size();
  };

  // A group's key: package (unknown last), core type; a core's: its core
  // number, or (unknown) the processor itself.
  using GroupKey = std::tuple<bool, std::int32_t, std::size_t>;
  using CoreKey = std::tuple<bool, std::int32_t>;
  std::map<GroupKey, std::map<CoreKey, GridCore>> grouped;
  std::map<GroupKey, std::pair<std::optional<std::int32_t>, std::optional<std::string>>> names;
  for (const std::size_t i : by_number) {
    const CpuPlace& place = places[i];
    const GroupKey group{!place.package.has_value(), place.package.value_or(0), type_rank(place.core_type)};
    const CoreKey core = place.core ? CoreKey{false, *place.core} : CoreKey{true, OsNumber(place, i)};
    grouped[group][core].push_back(i);
    names[group] = {place.package, place.core_type};
  }
  std::vector<GridGroup> groups;
  for (auto& [key, cores] : grouped) {
    GridGroup group{.package = names[key].first, .core_type = names[key].second, .cores = {}, .widest = 1};
    for (auto& [core_key, core] : cores) {
      group.widest = std::max(group.widest, core.size());
      group.cores.push_back(std::move(core));
    }
    std::ranges::stable_sort(
        group.cores, {}, [&](const GridCore& core) { return OsNumber(places[core.front()], core.front()); });
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<std::size_t> GridOrder(const std::vector<GridGroup>& groups) {
  std::vector<std::size_t> order;
  for (const GridGroup& group : groups) {
    for (const GridCore& core : group.cores) order.insert(order.end(), core.begin(), core.end());
  }
  return order;
}

}  // namespace soak

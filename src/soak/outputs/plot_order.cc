#include "soak/outputs/plot_order.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace soak {

RowOrder TopologyOrder(const std::vector<CpuPlace>& places, const std::vector<std::int32_t>& cpus) {
  const std::size_t n = cpus.size();
  const auto place_of = [&places](std::size_t i) { return i < places.size() ? places[i] : CpuPlace{}; };
  const auto number = [&](std::size_t i) {
    const CpuPlace place = place_of(i);
    return place.os_cpu >= 0 ? place.os_cpu : cpus[i];
  };
  // A group is a package and a core type; it sorts by its lowest processor.
  using Key = std::pair<std::optional<std::int32_t>, std::optional<std::string>>;
  std::map<Key, std::int32_t> lowest;
  for (std::size_t i = 0; i < n; ++i) {
    const CpuPlace place = place_of(i);
    const Key key{place.package, place.core_type};
    const auto found = lowest.find(key);
    if (found == lowest.end() || number(i) < found->second) lowest[key] = number(i);
  }
  constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();
  const auto sort_key = [&](std::size_t i) {
    const CpuPlace place = place_of(i);
    const std::int32_t group = lowest.at(Key{place.package, place.core_type});
    return std::tuple(group, place.package.value_or(kNone), place.core.value_or(kNone), number(i), i);
  };
  RowOrder order;
  order.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) order.rows[i] = i;
  std::ranges::sort(order.rows, [&](std::size_t a, std::size_t b) { return sort_key(a) < sort_key(b); });
  for (std::size_t row = 0; row < n; ++row) {
    const CpuPlace place = place_of(order.rows[row]);
    std::string label = place.package ? "package " + std::to_string(*place.package) : std::string();
    if (place.core_type) label += (label.empty() ? "" : " ") + *place.core_type;
    if (order.groups.empty() || row == 0 ||
        Key{place.package, place.core_type} !=
            Key{place_of(order.rows[row - 1]).package, place_of(order.rows[row - 1]).core_type}) {
      order.groups.push_back({.label = label, .first = row, .count = 0});
    }
    ++order.groups.back().count;
  }
  return order;
}

}  // namespace soak

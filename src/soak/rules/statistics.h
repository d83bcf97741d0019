#pragma once

// Statistics that the rules, the fleet's comparison and the plot share.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace soak {

/// The median of `values` (not empty): the middle one, or the mean of the
/// two middle ones.
inline double Median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace soak

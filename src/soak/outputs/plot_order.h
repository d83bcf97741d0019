#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "soak/rules/verdict.h"

namespace soak {

/// A run of rows of one kind: a package, or the cores of one type within it.
struct RowGroup {
  std::string label;  // "package 0", "package 1 cpu_atom"; empty where the OS tells no package or type
  std::size_t first = 0, count = 0;  // its rows
};

/// The processors in the order the machine is built, for the heatmaps' rows.
struct RowOrder {
  std::vector<std::size_t> rows;  // positions in `places`, top to bottom
  std::vector<RowGroup> groups;   // in that order, covering every row once
};

/// Orders processors by package, then (within a package) by core type, then
/// by core, SMT siblings of a core side by side; a group of a package or core
/// type comes in the order of its lowest processor. What the OS does not tell
/// falls back on the processor's own number: `cpus` (parallel to `places`)
/// and then its position, so that the order is the same for the same input.
RowOrder TopologyOrder(const std::vector<CpuPlace>& places, const std::vector<std::int32_t>& cpus);

}  // namespace soak

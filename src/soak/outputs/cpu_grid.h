#pragma once

// The processors of a soak grouped as the machine is built: by package, then
// by core type where cores are of several kinds, then by core, the SMT
// siblings of a core side by side. Pure: the live view draws its grid in this
// order, and any other output may order its processors so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soak/rules/verdict.h"

namespace soak {

/// One core of the grid: the indices (into the places given) of its
/// processors, ascending by their OS numbers.
using GridCore = std::vector<std::size_t>;

/// The processors of one package and core type, their cores ascending by
/// their lowest OS number.
struct GridGroup {
  std::optional<std::int32_t> package;   // nothing: not known
  std::optional<std::string> core_type;  // nothing: cores all of one kind
  std::vector<GridCore> cores;
  std::size_t widest = 1;  // the most processors of one of its cores

  /// "package 0", "package 1, cpu_atom", "all CPUs" where nothing is known.
  std::string Label() const;
};

/// The groups, by package (unknown last), then core type (in the order the
/// types are first met); a processor whose core is not known is a core of
/// its own.
std::vector<GridGroup> GroupCpus(const std::vector<CpuPlace>& places);

/// Every index of the groups in their order: the grid read row by row.
std::vector<std::size_t> GridOrder(const std::vector<GridGroup>& groups);

}  // namespace soak

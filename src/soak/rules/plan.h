#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front_end/dispatch.h"

namespace soak {

/// A processor that the load puts workers on, and so is judged.
struct PlannedCpu {
  std::int32_t cpu = 0;
  std::int32_t workers = 1;  // more than one where the index is repeated ("cores 2 2")
};

/// What the mode arguments will load, decided by the program's own rules.
struct Plan {
  bool runs = false;               // false: the program refuses them (help or a diagnostic) and ends
  bool direct_core = false;        // "core i": the started process is itself the worker
  std::vector<PlannedCpu> cpus;    // ascending by cpu
  std::vector<std::string> notes;  // entries that are listed, not judged: skipped arguments, rejected indices
};

/// The plan for the program's `decision` on its mode arguments.
Plan MakePlan(const front_end::Decision& decision);

/// Why a CPU quota of `cpu_share` processors' worth of time cannot keep the
/// plan's workers busy ("the CPU quota allows 1.5 CPUs for 2 workers"): a
/// soak under it would judge the quota, not the hardware. None when it can,
/// or when no quota is set.
std::optional<std::string> QuotaShortfall(const Plan& plan, std::optional<double> cpu_share);

}  // namespace soak

#pragma once

// Made-up machines' processor places, for the tests of what is drawn in the
// machine's order: two packages of SMT pairs numbered as Linux numbers them
// (the first thread of every core, then the second), and a hybrid one.

#include <cstdint>
#include <string>
#include <vector>

#include "soak/rules/verdict.h"

namespace made_up {

/// `packages` packages of `cores` cores of two threads each: CPU n and
/// n + packages * cores are siblings.
inline std::vector<soak::CpuPlace> SmtPairs(std::int32_t packages, std::int32_t cores) {
  const std::int32_t half = packages * cores;
  std::vector<soak::CpuPlace> places;
  for (std::int32_t cpu = 0; cpu < 2 * half; ++cpu) {
    const std::int32_t first = cpu % half;
    places.push_back({.os_cpu = cpu,
                      .group = {},
                      .os_name = "kernel CPU " + std::to_string(cpu),
                      .package = first / cores,
                      .core = first % cores,
                      .siblings = {first, first + half},
                      .core_type = {}});
  }
  return places;
}

/// One package: `big` cores of two threads (CPUs 0 to 2*big-1, siblings
/// adjacent) and `small` cores of one (after them), of two core types.
inline std::vector<soak::CpuPlace> Hybrid(std::int32_t big, std::int32_t small) {
  std::vector<soak::CpuPlace> places;
  for (std::int32_t cpu = 0; cpu < 2 * big + small; ++cpu) {
    const bool is_big = cpu < 2 * big;
    const std::int32_t core = is_big ? cpu / 2 : big + (cpu - 2 * big);
    places.push_back({.os_cpu = cpu,
                      .group = {},
                      .os_name = "kernel CPU " + std::to_string(cpu),
                      .package = 0,
                      .core = core,
                      .siblings = is_big ? std::vector<std::int32_t>{core * 2, core * 2 + 1}
                                         : std::vector<std::int32_t>{cpu},
                      .core_type = std::string(is_big ? "intel_core" : "intel_atom")});
  }
  return places;
}

}  // namespace made_up

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::posix {

/// The processors of this process, read once at the first call: their count
/// and the kernel CPUs that their indices name (none when unknown; index i
/// then names CPU i), and the CPU time their cgroups' quota allows.
struct Processors {
  std::int32_t count = 1;
  std::optional<std::vector<int>> cpus;
  std::optional<double> cpu_share;  // the cgroups' CPU quota, in CPUs; none when none is set
};

const Processors& CurrentProcessors();

}  // namespace platform::posix

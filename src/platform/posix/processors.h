#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::posix {

/// The processors of this process, read once at the first call: their count
/// and the kernel CPUs that their indices name (none when unknown; index i
/// then names CPU i).
struct Processors {
  std::int32_t count = 1;
  std::optional<std::vector<int>> cpus;
};

const Processors& CurrentProcessors();

}  // namespace platform::posix

#pragma once

#include <cstdint>

namespace platform {

/// The number of logical processors this process may load, at least 1. Read
/// once, at the first call; every later call gives the same value.
std::int32_t ProcessorCount();

}  // namespace platform

#pragma once

#include <cstdint>

namespace platform {

/// Milliseconds of a monotonic clock.
std::int64_t MonotonicMilliseconds();

/// Seconds since 1970-01-01 UTC.
double WallClockSeconds();

}  // namespace platform

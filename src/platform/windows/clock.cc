// Clocks on Windows: the tick count and the precise system time.

#include "platform/clock.h"

#include <windows.h>

#include <cstdint>

namespace platform {

std::int64_t MonotonicMilliseconds() { return static_cast<std::int64_t>(GetTickCount64()); }

double WallClockSeconds() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  return static_cast<double>(ticks - kUnixEpoch) / 1e7;
}

}  // namespace platform

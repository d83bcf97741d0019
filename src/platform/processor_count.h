#pragma once

#include <cstdint>
#include <optional>

namespace platform {

/// The number of logical processors this process may load, at least 1. Read
/// once, at the first call; every later call gives the same value.
std::int32_t ProcessorCount();

/// The processors' worth of CPU time this process may use at once, where a
/// quota caps it below whole processors' worth (a cgroup's cpu.max of
/// "150000 100000" is 1.5; a job's CPU rate on Windows); none when nothing
/// caps it. Read with the count.
std::optional<double> CpuShare();

}  // namespace platform

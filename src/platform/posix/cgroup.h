#pragma once

// The CPU quota of this process's cgroups, Linux's counterpart of a job's CPU
// rate cap. Everything is read below a root folder, so that tests can supply
// the files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

/// The whole CPUs a quota allows, rounded up; none for "max" or unreadable text.
std::optional<std::int64_t> CpusFromCpuMax(std::string_view cpu_max);                            // cgroup v2
std::optional<std::int64_t> CpusFromCfs(std::string_view quota_us, std::string_view period_us);  // cgroup v1

/// The tightest CPU quota of this process's cgroup and its ancestors, in
/// whole CPUs, from `root`/proc/self/mountinfo and `root`/proc/self/cgroup and
/// the cgroup files they lead to (under `root` as well). None when no cgroup
/// sets one.
std::optional<std::int64_t> CgroupCpuLimit(const std::string& root);

/// The processor count from the CPUs in the affinity set (none when it could
/// not be read) and the cgroup limit: at least 1.
std::int32_t CountProcessors(std::optional<std::int64_t> affinity_cpus,
                             std::optional<std::int64_t> cpu_limit);

}  // namespace platform::posix

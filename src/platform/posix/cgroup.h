#pragma once

// The CPU quota of this process's cgroups, Linux's counterpart of a job's CPU
// rate cap. Everything is read below a root folder, so that tests can supply
// the files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

/// The whole CPUs a quota allows, rounded up; none for "max" or unreadable text.
std::optional<std::int64_t> CpusFromCpuMax(std::string_view cpu_max);                            // cgroup v2
std::optional<std::int64_t> CpusFromCfs(std::string_view quota_us, std::string_view period_us);  // cgroup v1

/// The tightest CPU quota of this process's cgroup and its ancestors, in
/// whole CPUs, from `root`/proc/self/mountinfo and `root`/proc/self/cgroup and
/// the cgroup files they lead to (under `root` as well). None when no cgroup
/// sets one.
std::optional<std::int64_t> CgroupCpuLimit(const std::string& root);

/// The CPUs of a kernel CPU list ("0-3,8"), ascending; none for empty or odd text.
std::optional<std::vector<int>> CpuList(std::string_view text);

/// The effective cpuset of this process's cgroup (v2 cpuset.cpus.effective,
/// else v1 cpuset.effective_cpus), found as CgroupCpuLimit finds the quota;
/// none when it cannot be read.
std::optional<std::vector<int>> CgroupCpuset(const std::string& root);

/// `root`/sys/devices/system/cpu/online.
std::optional<std::vector<int>> OnlineCpus(const std::string& root);

/// The kernel CPU that processor `index` names. Inside a cpuset that lacks
/// an online CPU (a container's), the processors are numbered within it:
/// index i is its i-th CPU, ascending. Otherwise, or when either list is
/// unknown, index i is CPU i.
std::int64_t CpuForIndex(std::int64_t index, const std::optional<std::vector<int>>& cpuset,
                         const std::optional<std::vector<int>>& online);

/// The processor count from the CPUs in the affinity set (none when it could
/// not be read) and the cgroup limit: at least 1.
std::int32_t CountProcessors(std::optional<std::int64_t> affinity_cpus,
                             std::optional<std::int64_t> cpu_limit);

}  // namespace platform::posix

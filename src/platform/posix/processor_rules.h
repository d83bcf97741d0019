#pragma once

// Which CPUs this process may load and how many: the online CPUs, the
// cgroup cpuset and the cgroup CPU quota (Linux's counterpart of a job's CPU
// rate cap). Everything is read below a root folder, so that tests can supply
// the files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

/// The most CPUs the program reads of: the kernel numbers none at or beyond
/// it, and a CPU list may hold no more.
inline constexpr std::size_t kMostCpus = std::size_t{1} << 22;

/// The whole CPUs a quota allows, rounded up; none for "max" or unreadable text.
std::optional<std::int64_t> CpusFromCpuMax(std::string_view cpu_max);                            // cgroup v2
std::optional<std::int64_t> CpusFromCfs(std::string_view quota_us, std::string_view period_us);  // cgroup v1

/// What this process's cgroups tell of its processors.
struct CgroupReadings {
  /// The tightest CPU quota of its cgroup and its ancestors, in whole CPUs;
  /// none when no cgroup sets one.
  std::optional<std::int64_t> cpu_limit;
  /// The same quota as the CPUs' worth of time it allows (1.5).
  std::optional<double> cpu_share;
  /// The effective cpuset of its cgroup (v2 cpuset.cpus.effective of the
  /// nearest folder that has one, else v1 cpuset.effective_cpus); none when
  /// that file cannot be read or holds no CPU list.
  std::optional<std::vector<int>> cpuset;
};

/// Reads `root`/proc/self/mountinfo and `root`/proc/self/cgroup once, and the
/// cgroup files they lead to (under `root` as well). A cgroup path that leaves
/// its mount ("/.." in it: a process entered into another cgroup namespace)
/// gives no cpuset, and the quota of the mount's root alone.
CgroupReadings ReadCgroups(const std::string& root);

/// The folders (under `root`, each ending in '/') of this process's cgroup
/// and its ancestors in the hierarchy that carries the cpu controller, own
/// first: cgroup v2's, then v1's; a hierarchy that is not mounted gives none.
std::vector<std::vector<std::string>> CpuCgroupFolders(const std::string& root);

/// The CPUs of a kernel CPU list ("0-3,8"), ascending: the text, white space
/// around it set aside, is one or more comma-separated `N` or `N-M` (ASCII
/// digits, N <= M), of kMostCpus CPUs at most, all below kMostCpus. None for
/// empty or any other text.
std::optional<std::vector<int>> CpuList(std::string_view text);

/// `root`/sys/devices/system/cpu/online.
std::optional<std::vector<int>> OnlineCpus(const std::string& root);

/// The kernel CPUs that the processor indices name, ascending: the online
/// CPUs of the cpuset. The online CPUs alone when the cpuset is unknown or
/// shares none of them; the cpuset alone when the online CPUs are unknown;
/// none when neither is known (index i then names CPU i).
std::optional<std::vector<int>> NumberedCpus(const std::optional<std::vector<int>>& online,
                                             const std::optional<std::vector<int>>& cpuset);

/// The kernel CPU that processor `index` names: the index-th of `numbered`,
/// or CPU `index` when they are unknown. `index` lies in 0 .. count-1 of
/// CountProcessors with the same `numbered`, which every such index names.
int CpuForIndex(std::int32_t index, const std::optional<std::vector<int>>& numbered);

/// The processor count from the CPUs in the affinity set (none when it could
/// not be read), the cgroup quota and the numbered CPUs: the smallest that is
/// known, at least 1. An index never names a CPU beyond the numbered ones.
std::int32_t CountProcessors(std::optional<std::int64_t> affinity_cpus, std::optional<std::int64_t> cpu_limit,
                             const std::optional<std::vector<int>>& numbered);

}  // namespace platform::posix

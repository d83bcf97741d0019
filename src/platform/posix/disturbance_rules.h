#pragma once

// What else held a loaded processor back, read from the kernel's files below
// a root folder (tests supply them): the CPU quota's throttled time of a
// cgroup, and the tasks that ran on a processor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/load_watch.h"

namespace platform::posix {

/// The throttled time of a cpu.stat text, in nanoseconds: cgroup v1's
/// `throttled_time` (ns) or v2's `throttled_usec` (µs); nothing without either.
std::optional<std::uint64_t> ThrottledNanoseconds(std::string_view cpu_stat);

/// The throttled time of the hierarchies' folders (CpuCgroupFolders): the
/// largest of a hierarchy's levels (an ancestor's quota throttles the whole
/// subtree at once), summed over the hierarchies; nothing where no folder's
/// cpu.stat tells it.
std::optional<std::uint64_t> QuotaThrottledAt(const std::vector<std::vector<std::string>>& hierarchies);

/// A thread's stat text: its processor (field 39) and the CPU time of
/// utime + stime (fields 14 and 15) in `ticks_per_second`; nothing for a
/// text that is none.
struct ThreadStat {
  std::int32_t processor = -1;
  double cpu_seconds = 0;
  std::string command;
};
std::optional<ThreadStat> ThreadStatOf(std::string_view stat, double ticks_per_second);

/// The processes of `root`/proc whose threads last ran on kernel CPU `cpu`
/// (ReadTasksOnCpu's rules), but those in `except`; `user_of` names a uid.
std::vector<TaskOnCpu> TasksOnCpuAt(const std::string& root, int cpu, const std::vector<std::int64_t>& except,
                                    double ticks_per_second, std::string (*user_of)(std::uint32_t uid));

}  // namespace platform::posix

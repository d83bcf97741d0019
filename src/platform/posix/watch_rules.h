#pragma once

// The Linux readings of a soak's processes and processors from a given root
// ("/" on a real machine, a fixture tree in the tests): /proc/stat and a
// process's /proc files. Pure apart from reading files under the root. CPUs
// here are the kernel's CPU numbers; the caller maps them to processor
// indices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/load_watch.h"

namespace platform::posix {

/// The per-CPU lines ("cpuN ...") of /proc/stat's text, ascending by CPU,
/// the clock ticks converted with `ticks_per_second`. The total is every
/// column through steal (guest time is already inside user); iowait and
/// steal are there when their columns are. A line that does not parse is
/// left out.
std::vector<ProcessorTimes> ProcessorTimesFromStat(std::string_view stat, double ticks_per_second);

/// ProcessorTimesFromStat of `root`/proc/stat.
std::vector<ProcessorTimes> ReadProcessorTimesAt(const std::string& root, double ticks_per_second);

/// How a process ended, from a wait status: "killed by signal 9", "exit status 1".
std::string EndText(std::int64_t wait_status);

/// Whether a wait status is an end by a stop signal: SIGTERM, SIGINT or SIGHUP.
bool EndedByStopSignal(std::int64_t wait_status);

/// The processor index that a NUL-separated command line names: its last two
/// arguments "core" and a decimal index (only the last two count, since under
/// QEMU user mode the interpreter's own arguments come first).
std::optional<std::int32_t> IndexFromCommandLine(std::string_view cmdline);

/// The process `id` from `root`/proc/`id`/{stat,schedstat,cmdline}, or
/// nothing when its stat cannot be read (it is gone). A zombie has ended, its
/// end read from stat's exit_code; its command line is empty by then, so it
/// has no index. CPU time is schedstat's run time, else stat's utime + stime
/// in `ticks_per_second`. `allowed` is left empty: affinity is no file.
/// Without `with_index` the command line is not read.
std::optional<ProcessReading> ReadProcessAt(const std::string& root, std::int64_t id, double ticks_per_second,
                                            bool with_index = true);

/// schedstat's first field: the run time in nanoseconds; nothing for a text that is none.
std::optional<std::uint64_t> RunNanoseconds(std::string_view schedstat);
/// schedstat's second field: the time runnable but waiting for a processor, in nanoseconds.
std::optional<std::uint64_t> WaitNanoseconds(std::string_view schedstat);

/// The count of the `se.nr_migrations` line of a /proc/PID/sched text (older
/// kernels: `nr_migrations`); nothing for a text without one.
std::optional<std::uint64_t> MigrationsFromSched(std::string_view sched);

/// The reading of process `id` from the texts of its stat, schedstat and
/// cmdline files (ReadProcessAt's rules); nothing for a stat that is none.
std::optional<ProcessReading> ProcessFromFiles(std::int64_t id, const std::string& stat,
                                               const std::optional<std::string>& schedstat,
                                               const std::optional<std::string>& cmdline,
                                               double ticks_per_second);

/// The children of `id`, ascending: from `root`/proc/`id`/task/*/children, or,
/// where the kernel has no such files, the processes whose parent is `id`.
std::vector<std::int64_t> ChildrenAt(const std::string& root, std::int64_t id);

}  // namespace platform::posix

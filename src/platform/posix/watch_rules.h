#pragma once

// The Linux readings of a soak from a given root ("/" on a real machine, a
// fixture tree in the tests): /proc/stat, a process's /proc files, and the
// sysfs sensors. Pure apart from reading files under the root. CPUs here are
// the kernel's CPU numbers; the caller maps them to processor indices.

#include <cstddef>
#include <cstdint>
#include <functional>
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

/// Where the sensors of some CPUs are read: found once, at a soak's start, so
/// that each interval reads only the files themselves (on a node of a thousand
/// CPUs, walking the folders again each interval would cost more than the
/// reading). A sensor that appears later is not seen.
struct SensorSources {
  std::vector<std::string> files;  // every file to read, each once
  struct Temperature {
    std::size_t file = 0;
    std::string from;                 // "coretemp Core 2", "thermal_zone0 x86_pkg_temp"
    std::vector<std::size_t> covers;  // positions in `cpus`
  };
  std::vector<Temperature> temperatures;
  struct Cpu {
    std::int32_t cpu = 0;
    std::optional<std::size_t> frequency;  // files of its scaling_cur_freq and throttle counters
    std::optional<std::size_t> core_throttle;
    std::optional<std::size_t> package_throttle;
  };
  std::vector<Cpu> cpus;  // one per CPU asked for, in that order
};

/// The sensors of `cpus` (kernel CPU numbers) under `root`/sys: hwmon sensors
/// of the CPU's chips and the CPU thermal zones, cpufreq's scaling_cur_freq
/// and the thermal_throttle counters. Only files that can be read now are
/// kept; two paths of one file (cpufreq's policy links) are one.
SensorSources FindSensorSourcesAt(const std::string& root, const std::vector<std::int32_t>& cpus);

/// The readings of `sources`, each file's text given by `read` (its index in
/// `sources.files`); each CPU's `cpu` field as in the sources. A file that
/// cannot be read or parsed gives no reading, never 0.
SensorReadings ReadSensorSources(const SensorSources& sources,
                                 const std::function<std::optional<std::string>(std::size_t)>& read);

/// FindSensorSourcesAt and then ReadSensorSources of its files by path.
SensorReadings ReadSensorsAt(const std::string& root, const std::vector<std::int32_t>& cpus);

/// The host name, CPU model and online CPU count under `root`; os and arch
/// are left empty.
MachineInfo ReadMachineInfoAt(const std::string& root);

}  // namespace platform::posix

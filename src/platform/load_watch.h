#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Processors are numbered here as the program numbers them when it pins a
// worker (ProcessorTimes::cpu, ProcessReading::allowed and ReadSensors'
// cpus): Linux's index i is the i-th online CPU of the cpuset; Windows' is
// bit i of the group's mask, or the i-th active processor over the groups
// when the program spans several.

/// One process of a load, read at one instant.
struct ProcessReading {
  std::int64_t id = 0;
  bool running = true;                 // false: it has ended (a zombie not yet reaped counts as ended)
  std::optional<std::string> end;      // how it ended, where the OS still tells ("killed by signal 9")
  bool stop_signal = false;            // it ended by a stop signal: SIGTERM, SIGINT or SIGHUP (Windows:
                                       // the exit code 0xC000013A of a console's control event)
  bool killed = false;                 // POSIX: it ended by SIGKILL
  std::optional<std::int32_t> index;   // the processor index on its command line ("core N"), if any;
                                       // Linux empties an ended process's command line
  std::vector<std::int32_t> allowed;   // the processors its affinity allows, ascending
  double cpu_seconds = 0;              // CPU time of all its threads so far
  std::optional<double> wait_seconds;  // time its main thread was runnable but waited for its processor
                                       // (Linux: schedstat's run delay); nothing where not told
  bool stopped = false;                // Linux: stat's state T or t (ReadStopped reads it)
};

/// The process `id` now with the index on its command line, or nothing when
/// it is gone (ended and reaped): the first reading of a process found among
/// the load's children.
std::optional<ProcessReading> ReadNewProcess(std::int64_t id);

/// The process `id` now, its index left unread (the caller knows it), or
/// nothing when it is gone: the reading made of every worker every interval.
/// A command line is the costliest part of a reading; Linux keeps the
/// process's files open from one reading to the next.
std::optional<ProcessReading> ReadKnownProcess(std::int64_t id);

/// The ids of the processes that `id` has started and not yet reaped.
std::vector<std::int64_t> ChildrenOf(std::int64_t id);

/// One processor's time since boot, in seconds. A share the OS does not
/// account is missing, with the reason in ProcessorTimesReasons.
struct ProcessorTimes {
  std::int32_t cpu = 0;
  double total_s = 0;  // every state, steal included
  double idle_s = 0;
  std::optional<double> iowait_s;
  std::optional<double> steal_s;
};

/// Every online processor's times, ascending by cpu.
std::vector<ProcessorTimes> ReadProcessorTimes();

/// Why iowait and steal are missing on this OS, or nothing where it has them.
struct TimesReasons {
  std::optional<std::string> iowait;
  std::optional<std::string> steal;
};
TimesReasons ProcessorTimesReasons();

/// The sensors of one processor at one instant; a reading with no source is
/// missing, and SensorReadings::reasons says why.
struct CpuSensors {
  std::int32_t cpu = 0;
  std::optional<double> temperature_c;          // the hottest sensor that covers this processor
  std::optional<std::string> temperature_from;  // which ("coretemp Core 2", "thermal_zone0 x86_pkg_temp")
  std::optional<double> frequency_mhz;          // cpufreq's scaling_cur_freq
  std::optional<std::uint64_t> throttle_count;  // core + package thermal throttle events since boot
};

struct SensorReadings {
  std::vector<CpuSensors> cpus;  // one per processor asked for, in that order
  std::optional<double> hottest_c;
  std::optional<std::string> hottest_from;
  // Why a kind is missing (for every processor), or nothing where it is read.
  std::optional<std::string> temperature_reason;
  std::optional<std::string> frequency_reason;
  std::optional<std::string> throttle_reason;
};

/// Reads the sensors that cover `cpus`.
SensorReadings ReadSensors(const std::vector<std::int32_t>& cpus);

/// The processor as the OS knows it, for one processor index.
struct CpuIdentity {
  std::int32_t index = 0;
  std::int32_t os_cpu = -1;             // Linux: the kernel CPU; Windows: the number in its group; -1: none
  std::optional<std::int32_t> group;    // Windows: the processor group; Linux: nothing
  std::optional<std::int32_t> package;  // the physical package (socket)
  std::optional<std::int32_t> core;     // the core, within its package
  std::vector<std::int32_t>
      siblings;  // the indices of the SMT threads of its core, itself included, ascending
  std::optional<std::string> core_type;  // "cpu_core"/"cpu_atom" (Intel hybrid), "capacity 1024 part 0xd0b"
                                         // (Arm), a Windows efficiency class; nothing where all are one kind
  std::string os_name;  // "kernel CPU 4", "group 0 CPU 3"; empty for an index of no processor
};

/// The identities of the processors `indices`, in that order. What the OS
/// does not tell is missing; an SMT sibling that the program does not number
/// (offline, outside the cpuset) is left out of `siblings`.
std::vector<CpuIdentity> ReadCpuIdentities(const std::vector<std::int32_t>& indices);

/// Whether the known process `id` is stopped (SIGSTOP, a debugger; Linux:
/// state T or t). Its stat is the costliest file the kernel makes: read only
/// for the workers of a processor whose busy share fell short.
bool ReadStopped(std::int64_t id);

/// How many times process `id`'s main thread has moved between processors
/// since it started, or nothing where the OS does not tell (then
/// MigrationsReason says why) or the process is gone.
std::optional<std::uint64_t> ReadMigrations(std::int64_t id);

/// Why ReadMigrations tells nothing on this machine, or nothing where it tells.
std::optional<std::string> MigrationsReason();

/// The time the CPU quotas of the soak's own cgroup and its ancestors held
/// their tasks back so far (cgroup v1 cpu.stat throttled_time, v2
/// throttled_usec; the largest of the hierarchy's levels, summed over the
/// hierarchies), in seconds; nothing where no cpu.stat tells it. The kernel
/// sums it over the processors the group ran on.
std::optional<double> ReadQuotaThrottledSeconds();

/// A task that ran on one processor, read at one instant.
struct TaskOnCpu {
  std::int64_t process = 0;  // its process (thread group) id
  std::string command;       // its process's command name
  std::string user;          // its owner's name, or the number where none
  double cpu_seconds = 0;    // the CPU time of its threads last seen on that processor
};

/// The processes whose threads the kernel last ran on processor `cpu`, but
/// `except` (the soak's own), with their threads' CPU time there so far: two
/// readings an interval apart tell what took the processor in between.
/// Costly (every thread is read): only for a processor that fell short.
std::vector<TaskOnCpu> ReadTasksOnCpu(std::int32_t cpu, const std::vector<std::int64_t>& except);

/// What the report says about the machine; an unknown field is empty.
struct MachineInfo {
  std::string host;
  std::string cpu_model;
  std::string os;    // kernel or Windows version ("Linux 6.1.0-18-amd64")
  std::string arch;  // "x86_64", "aarch64"
  std::int32_t online_processors = 0;
};
MachineInfo ReadMachineInfo();

}  // namespace platform

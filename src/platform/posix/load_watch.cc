// The soak's readings on Linux: the rules of watch_rules.h, sensor_rules.h
// and machine_rules.h on the real root, and the affinity, which no file
// shows. The interface numbers processors as the program does (index i is
// the i-th online CPU of the cpuset); the files number the kernel's CPUs, so
// each reading is mapped between the two here.

#include "platform/load_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <memory>

#include "platform/posix/disturbance_rules.h"
#include "platform/posix/machine_rules.h"
#include "platform/posix/processor_rules.h"
#include "platform/posix/processors.h"
#include "platform/posix/sensor_rules.h"
#include "platform/posix/support.h"
#include "platform/posix/topology_rules.h"
#include "platform/posix/watch_rules.h"

namespace platform {
namespace {

// The real root: the rules append "/proc/...", as processor_rules reads them.
const std::string kRoot;

double TicksPerSecond() {
  static const double ticks = [] {
    const long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<double>(value) : 100.0;
  }();
  return ticks;
}

// The processor index of a kernel CPU; none for a CPU the program does not number.
std::optional<std::int32_t> IndexOfCpu(int cpu) {
  const auto& numbered = posix::CurrentProcessors().cpus;
  if (!numbered) return cpu;
  const auto found = std::ranges::lower_bound(*numbered, cpu);
  if (found == numbered->end() || *found != cpu) return std::nullopt;
  return static_cast<std::int32_t>(found - numbered->begin());
}

// The kernel CPU of a processor index; none past the numbered CPUs.
std::optional<int> CpuOfIndex(std::int32_t index) {
  const auto& numbered = posix::CurrentProcessors().cpus;
  if (index < 0) return std::nullopt;
  if (!numbered) return index;
  if (static_cast<std::size_t>(index) >= numbered->size()) return std::nullopt;
  return (*numbered)[static_cast<std::size_t>(index)];
}

// The processor indices that `id`'s affinity allows, ascending; empty when it
// cannot be read.
std::vector<std::int32_t> AllowedIndices(std::int64_t id) {
  // Grown until the kernel's CPU mask fits, for machines beyond 4096 CPUs.
  for (std::size_t cpus = 4096; cpus <= posix::kMostCpus; cpus *= 4) {
    const posix::CpuSet set(cpus);
    const bool read = sched_getaffinity(static_cast<pid_t>(id), set.size(), set.get()) == 0;
    const int error = errno;
    if (read) {
      std::vector<std::int32_t> allowed;
      // Word by word: a worker's mask has one bit among thousands.
      const auto* words =
          reinterpret_cast<const unsigned long*>(set.get());  // NOLINT: cpu_set_t is its words
      constexpr std::size_t kBits = 8 * sizeof(unsigned long);
      for (std::size_t word = 0; word < set.size() / sizeof(unsigned long); ++word) {
        for (unsigned long bits = words[word]; bits != 0; bits &= bits - 1) {
          const auto cpu = static_cast<int>(word * kBits + static_cast<std::size_t>(std::countr_zero(bits)));
          if (const auto index = IndexOfCpu(cpu)) allowed.push_back(*index);
        }
      }
      return allowed;
    }
    if (error != EINVAL) break;
  }
  return {};
}

// The whole text of the open file `fd`, read again from its start: /proc and
// sysfs files are made anew at a read from offset 0. Nothing when it cannot
// be read (ESRCH: the process of a /proc file is gone).
std::optional<std::string> ReadFromStart(int fd) {
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t length = posix::RetryAfterSignal([&] { return pread(fd, buffer, sizeof buffer, offset); });
    if (length < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(length));
    // Such a file is made whole at the read from offset 0: a short read is its end.
    if (static_cast<std::size_t>(length) < sizeof buffer) return text;
    offset += length;
  }
}

// A watched process's stat and schedstat, and its sched once migrations are
// asked for, kept open and read again from the start at each reading: for a
// thousand workers a path walk and an open per file and interval cost more
// than the reading itself. An open file also stays with its process, so that
// a reused id never reads as the old one. stat is the costliest file the
// kernel makes, and only it tells that a process has ended: a pidfd tells
// that instead, in one poll, and stat is read once the process has ended, or
// where there is no pidfd (before Linux 5.3, or a seccomp filter that refuses it).
class OpenProcess {
 public:
  explicit OpenProcess(std::int64_t id) : id_(id) {
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
    const std::string folder = "/proc/" + std::to_string(id) + "/";
    stat_ = open((folder + "stat").c_str(), O_RDONLY | O_CLOEXEC);
    schedstat_ = open((folder + "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  OpenProcess(const OpenProcess&) = delete;
  OpenProcess& operator=(const OpenProcess&) = delete;
  ~OpenProcess() {
    for (const int fd : {pidfd_, stat_, schedstat_, sched_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool IsOpen() const { return stat_ >= 0; }

  // Whether its state is stopped (T) or traced (t): stat, read again.
  bool Stopped() const {
    const auto stat = ReadFromStart(stat_);
    const auto state = stat
                           ? posix::ProcessFromFiles(id_, *stat, std::nullopt, std::nullopt, TicksPerSecond())
                           : std::nullopt;
    return state && state->stopped;
  }

  // The count in /proc/PID/sched, opened at the first call; nothing once the
  // process is gone.
  std::optional<std::uint64_t> Migrations() {
    if (sched_ < 0) sched_ = open(("/proc/" + std::to_string(id_) + "/sched").c_str(), O_RDONLY | O_CLOEXEC);
    const auto sched = ReadFromStart(sched_);
    if (!sched) return std::nullopt;
    return posix::MigrationsFromSched(*sched);
  }

  // The process now (ProcessFromFiles' rules), or nothing once it is gone.
  std::optional<ProcessReading> Read() const {
    const bool running = Running();
    const auto schedstat = ReadFromStart(schedstat_);
    if (running && schedstat) {
      if (const auto run_ns = posix::RunNanoseconds(*schedstat)) {
        ProcessReading reading;
        reading.id = id_;
        reading.cpu_seconds = static_cast<double>(*run_ns) / 1e9;
        if (const auto wait_ns = posix::WaitNanoseconds(*schedstat))
          reading.wait_seconds = static_cast<double>(*wait_ns) / 1e9;
        return reading;
      }
    }
    const auto stat = ReadFromStart(stat_);
    if (!stat) return std::nullopt;  // ESRCH: the process is gone
    return posix::ProcessFromFiles(id_, *stat, schedstat, std::nullopt, TicksPerSecond());
  }

 private:
  // Whether the pidfd says the process has not ended; false without one.
  bool Running() const {
    if (pidfd_ < 0) return false;
    pollfd ended{.fd = pidfd_, .events = POLLIN, .revents = 0};
    return posix::RetryAfterSignal([&] { return poll(&ended, 1, 0); }) == 0;
  }
  std::int64_t id_;
  int pidfd_ = -1;
  int stat_ = -1;
  int schedstat_ = -1;
  int sched_ = -1;
};

std::map<std::int64_t, std::unique_ptr<OpenProcess>>& OpenProcesses() {
  static auto* processes = [] {
    // Up to four descriptors a worker: the soft limit goes up to the hard
    // one. The load started before, with the limit as it was.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    return new std::map<std::int64_t, std::unique_ptr<OpenProcess>>;
  }();
  return *processes;
}

}  // namespace

std::optional<ProcessReading> ReadNewProcess(std::int64_t id) {
  std::optional<ProcessReading> reading = posix::ReadProcessAt(kRoot, id, TicksPerSecond(), true);
  if (reading) reading->allowed = AllowedIndices(id);
  return reading;
}

std::optional<ProcessReading> ReadKnownProcess(std::int64_t id) {
  auto& processes = OpenProcesses();
  auto found = processes.find(id);
  if (found == processes.end()) found = processes.emplace(id, std::make_unique<OpenProcess>(id)).first;
  const OpenProcess& process = *found->second;
  std::optional<ProcessReading> reading =
      process.IsOpen()
          ? process.Read()
          : posix::ReadProcessAt(kRoot, id, TicksPerSecond(), false);  // no descriptor left: by path
  if (!reading || !reading->running) processes.erase(found);
  if (reading) reading->allowed = AllowedIndices(id);
  return reading;
}

bool ReadStopped(std::int64_t id) {
  auto& processes = OpenProcesses();
  const auto found = processes.find(id);
  return found != processes.end() && found->second->Stopped();
}

std::optional<std::uint64_t> ReadMigrations(std::int64_t id) {
  if (MigrationsReason()) return std::nullopt;
  auto& processes = OpenProcesses();
  auto found = processes.find(id);
  if (found == processes.end()) found = processes.emplace(id, std::make_unique<OpenProcess>(id)).first;
  const auto migrations = found->second->Migrations();
  if (!migrations) processes.erase(found);  // gone, or its descriptors ran out: opened again next time
  return migrations;
}

std::optional<std::string> MigrationsReason() {
  // The file comes with the scheduler's debug interface (CONFIG_SCHED_DEBUG),
  // which distributions' kernels have; a sandbox's emulated /proc may lack it.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const auto sched = posix::ReadWholeFile("/proc/self/sched");
    if (!sched) return "this kernel has no /proc/PID/sched (it was built without CONFIG_SCHED_DEBUG)";
    if (!posix::MigrationsFromSched(*sched)) return "this kernel's /proc/PID/sched has no nr_migrations line";
    return std::nullopt;
  }();
  return reason;
}

std::vector<CpuIdentity> ReadCpuIdentities(const std::vector<std::int32_t>& indices) {
  return posix::CpuIdentitiesAt(kRoot, indices, posix::CurrentProcessors().cpus);
}

std::vector<std::int64_t> ChildrenOf(std::int64_t id) { return posix::ChildrenAt(kRoot, id); }

std::vector<ProcessorTimes> ReadProcessorTimes() {
  std::vector<ProcessorTimes> numbered;
  for (ProcessorTimes times : posix::ReadProcessorTimesAt(kRoot, TicksPerSecond())) {
    const auto index = IndexOfCpu(times.cpu);
    if (!index) continue;
    times.cpu = *index;
    numbered.push_back(times);
  }
  return numbered;
}

TimesReasons ProcessorTimesReasons() {
  // Linux has accounted both since 2.6.11, but a /proc/stat of an emulated
  // kernel (a sandbox's) may lack their columns.
  const auto times = posix::ReadProcessorTimesAt(kRoot, TicksPerSecond());
  TimesReasons reasons;
  if (times.empty() || !times.front().iowait_s) reasons.iowait = "/proc/stat has no iowait column";
  if (times.empty() || !times.front().steal_s) reasons.steal = "/proc/stat has no steal column";
  return reasons;
}

SensorReadings ReadSensors(const std::vector<std::int32_t>& cpus) {
  std::vector<std::int32_t> kernel_cpus;
  kernel_cpus.reserve(cpus.size());
  for (const std::int32_t index : cpus) kernel_cpus.push_back(CpuOfIndex(index).value_or(-1));
  // The sources of the CPUs asked for (the same at every interval of a soak)
  // are found once, and their files kept open.
  struct OpenSources {
    std::optional<std::vector<std::int32_t>> cpus;
    posix::SensorSources sources;
    std::vector<int> fds;
  };
  static auto* open_sources = new OpenSources{.cpus = {}, .sources = {}, .fds = {}};
  if (open_sources->cpus != kernel_cpus) {
    for (const int fd : open_sources->fds) {
      if (fd >= 0) close(fd);
    }
    open_sources->cpus = kernel_cpus;
    open_sources->sources = posix::FindSensorSourcesAt(kRoot, kernel_cpus);
    open_sources->fds.clear();
    for (const std::string& file : open_sources->sources.files)
      open_sources->fds.push_back(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  }
  SensorReadings readings = posix::ReadSensorSources(
      open_sources->sources, [](std::size_t i) { return ReadFromStart(open_sources->fds[i]); });
  for (std::size_t i = 0; i < cpus.size(); ++i) readings.cpus[i].cpu = cpus[i];
  return readings;
}

std::optional<double> ReadQuotaThrottledSeconds() {
  // The soak's cgroups are found once; their cpu.stat is read at every sample.
  static const auto* folders = new std::vector<std::vector<std::string>>(posix::CpuCgroupFolders(kRoot));
  const auto throttled = posix::QuotaThrottledAt(*folders);
  if (!throttled) return std::nullopt;
  return static_cast<double>(*throttled) / 1e9;
}

std::vector<TaskOnCpu> ReadTasksOnCpu(std::int32_t cpu, const std::vector<std::int64_t>& except) {
  const auto kernel_cpu = CpuOfIndex(cpu);
  if (!kernel_cpu) return {};
  const auto user_of = [](std::uint32_t uid) -> std::string {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      return found->pw_name;
    return "uid " + std::to_string(uid);
  };
  // The soak's own readings are no other task.
  std::vector<std::int64_t> others = except;
  others.push_back(getpid());
  return posix::TasksOnCpuAt(kRoot, *kernel_cpu, others, TicksPerSecond(), user_of);
}

MachineInfo ReadMachineInfo() {
  MachineInfo info = posix::ReadMachineInfoAt(kRoot);
  utsname names{};
  if (uname(&names) == 0) {
    info.os = std::string(names.sysname) + " " + names.release;
    info.arch = names.machine;
  }
  return info;
}

}  // namespace platform

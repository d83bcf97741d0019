// The processors on Linux: the online CPUs of the cgroup cpuset, counted
// within the affinity set and the cgroup quota.

#include "platform/posix/processors.h"

#include <sched.h>

#include <cerrno>

#include "platform/posix/processor_rules.h"
#include "platform/posix/support.h"

namespace platform::posix {
namespace {

std::optional<std::int64_t> AffinityCpus() {
  // Grown until the kernel's CPU mask fits, for machines beyond 1024 CPUs.
  for (std::size_t cpus = 4096; cpus <= kMostCpus; cpus *= 4) {
    const CpuSet set(cpus);
    const bool read = sched_getaffinity(0, set.size(), set.get()) == 0;
    const int error = errno;
    if (read) return CPU_COUNT_S(set.size(), set.get());
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

Processors ReadProcessors() {
  // Every file is read once per process: a launcher counts, a worker also
  // finds its CPU from the same reading.
  const CgroupReadings cgroups = ReadCgroups("");
  Processors processors;
  processors.cpus = NumberedCpus(OnlineCpus(""), cgroups.cpuset);
  processors.count = CountProcessors(AffinityCpus(), cgroups.cpu_limit, processors.cpus);
  processors.cpu_share = cgroups.cpu_share;
  return processors;
}

}  // namespace

const Processors& CurrentProcessors() {
  static const Processors processors = ReadProcessors();
  return processors;
}

}  // namespace platform::posix

// The processors on Linux: the online CPUs of the cgroup cpuset, counted
// within the affinity set and the cgroup quota.

#include "platform/processor_count.h"

#include <sched.h>

#include <cerrno>
#include <optional>

#include "platform/posix/cgroup.h"
#include "platform/posix/processors.h"
#include "platform/posix/support.h"

namespace platform {
namespace {

std::optional<std::int64_t> AffinityCpus() {
  // Grown until the kernel's CPU mask fits, for machines beyond 1024 CPUs.
  for (std::size_t cpus = 4096; cpus <= (std::size_t{1} << 22); cpus *= 4) {
    const posix::CpuSet set(cpus);
    const bool read = sched_getaffinity(0, set.size(), set.get()) == 0;
    const int error = errno;
    if (read) return CPU_COUNT_S(set.size(), set.get());
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

posix::Processors ReadProcessors() {
  // Every file is read once per process: a launcher counts, a worker also
  // finds its CPU from the same reading.
  const posix::CgroupReadings cgroups = posix::ReadCgroups("");
  posix::Processors processors;
  processors.cpus = posix::NumberedCpus(posix::OnlineCpus(""), cgroups.cpuset);
  processors.count = posix::CountProcessors(AffinityCpus(), cgroups.cpu_limit, processors.cpus);
  return processors;
}

}  // namespace

namespace posix {

const Processors& CurrentProcessors() {
  static const Processors processors = ReadProcessors();
  return processors;
}

}  // namespace posix

std::int32_t ProcessorCount() { return posix::CurrentProcessors().count; }

}  // namespace platform

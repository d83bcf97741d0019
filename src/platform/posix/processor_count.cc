// The processor count on Linux: the affinity set, capped by the cgroup quota.

#include "platform/processor_count.h"

#include <sched.h>

#include <cerrno>
#include <optional>

#include "platform/posix/cgroup.h"
#include "platform/posix/cpu_set.h"

namespace platform {
namespace {

std::optional<std::int64_t> AffinityCpus() {
  // Grown until the kernel's CPU mask fits, for machines beyond 1024 CPUs.
  for (std::size_t cpus = 4096; cpus <= (std::size_t{1} << 22); cpus *= 4) {
    const posix::CpuSet set(cpus);
    if (set.get() == nullptr) return std::nullopt;
    const bool read = sched_getaffinity(0, set.size(), set.get()) == 0;
    const int error = errno;
    const int count = read ? CPU_COUNT_S(set.size(), set.get()) : 0;
    if (read) return count;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::int32_t ProcessorCount() {
  static const std::int32_t count = posix::CountProcessors(AffinityCpus(), posix::CgroupCpuLimit(""));
  return count;
}

}  // namespace platform

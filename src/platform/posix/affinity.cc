// Processor affinity on Linux: sched_setaffinity(2) on this process.

#include "platform/affinity.h"

#include <sched.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/posix/cgroup.h"
#include "platform/posix/cpu_set.h"
#include "platform/posix/os_error.h"

namespace platform {

std::optional<OsError> PinCurrentProcess(std::int32_t index, std::int64_t mask) {
  if (index < 0) return posix::ErrorFromErrno(EINVAL);
  // Below 64 the mask names the processor; Linux numbers CPUs beyond any
  // 64-bit mask, so from 64 up the index names it directly.
  const std::int64_t processor = index < 64 ? std::countr_zero(static_cast<std::uint64_t>(mask)) : index;
  // Inside a container's cpuset, processor i is the cpuset's i-th CPU.
  const auto cpu =
      static_cast<std::size_t>(posix::CpuForIndex(processor, posix::CgroupCpuset(""), posix::OnlineCpus("")));
  const posix::CpuSet set(cpu + 1);
  if (set.get() == nullptr) return posix::ErrorFromErrno(ENOMEM);
  CPU_SET_S(cpu, set.size(), set.get());
  // The worker runs a single thread, so the calling thread is the whole process.
  const int result = sched_setaffinity(0, set.size(), set.get());
  const int error = errno;
  if (result != 0) return posix::ErrorFromErrno(error);
  return std::nullopt;
}

}  // namespace platform

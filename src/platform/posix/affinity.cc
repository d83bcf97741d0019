// Processor affinity on Linux: sched_setaffinity(2) on this process.

#include "platform/affinity.h"

#include <sched.h>

#include <bit>
#include <cerrno>

#include "platform/posix/cgroup.h"
#include "platform/posix/processors.h"
#include "platform/posix/support.h"

namespace platform {

std::optional<OsError> PinCurrentProcess(std::int32_t index, std::int64_t mask) {
  if (index < 0) return posix::ErrorFromErrno(EINVAL);
  // Below 64 the mask names the processor; Linux numbers CPUs beyond any
  // 64-bit mask, so from 64 up the index names it directly.
  const std::int64_t processor = index < 64 ? std::countr_zero(static_cast<std::uint64_t>(mask)) : index;
  // Processor i is the i-th online CPU of the cpuset, which the count was
  // read from as well.
  const auto cpu = posix::CpuForIndex(processor, posix::CurrentProcessors().cpus);
  if (!cpu) return posix::ErrorFromErrno(EINVAL);
  const posix::CpuSet set(static_cast<std::size_t>(*cpu) + 1);
  CPU_SET_S(static_cast<std::size_t>(*cpu), set.size(), set.get());
  // The worker runs a single thread, so the calling thread is the whole process.
  const int result = sched_setaffinity(0, set.size(), set.get());
  const int error = errno;
  if (result != 0) return posix::ErrorFromErrno(error);
  return std::nullopt;
}

}  // namespace platform

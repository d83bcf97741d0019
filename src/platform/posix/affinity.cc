// Processor affinity on Linux: sched_setaffinity(2) on this process.

#include "platform/affinity.h"

#include <sched.h>

#include <cerrno>

#include "platform/posix/processor_rules.h"
#include "platform/posix/processors.h"
#include "platform/posix/support.h"

namespace platform {

std::optional<OsError> PinCurrentProcess(std::int32_t index, std::int64_t /*mask*/) {
  // Linux numbers CPUs beyond any 64-bit mask: the index names the processor.
  // Processor i is the i-th online CPU of the cpuset, which the count was
  // read from as well.
  const auto cpu = static_cast<std::size_t>(posix::CpuForIndex(index, posix::CurrentProcessors().cpus));
  const posix::CpuSet set(cpu + 1);
  CPU_SET_S(cpu, set.size(), set.get());
  // The worker runs a single thread, so the calling thread is the whole process.
  const int result = sched_setaffinity(0, set.size(), set.get());
  const int error = errno;
  if (result != 0) return posix::ErrorFromErrno(error);
  return std::nullopt;
}

}  // namespace platform

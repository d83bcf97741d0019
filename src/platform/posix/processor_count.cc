// The processor count on Linux.

#include "platform/processor_count.h"

#include "platform/posix/processors.h"

namespace platform {

std::int32_t ProcessorCount() { return posix::CurrentProcessors().count; }

std::optional<double> CpuShare() { return posix::CurrentProcessors().cpu_share; }

}  // namespace platform

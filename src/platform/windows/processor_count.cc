// The processor count on Windows: groups, the affinity mask and a job's CPU rate.

#include "platform/processor_count.h"

#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"

namespace platform {

std::int32_t ProcessorCount() {
  static const std::int32_t count = windows::CountProcessors(windows::CurrentProcessors());
  return count;
}

std::optional<double> CpuShare() { return windows::CpuShare(windows::CurrentProcessors()); }

}  // namespace platform

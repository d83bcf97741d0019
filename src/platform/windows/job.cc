#include "platform/windows/job.h"

#include <windows.h>

#include <cstdint>
#include <optional>

#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"

namespace platform::windows {

Owned MakeKillOnCloseJob() {
  Owned job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
      FALSE) {
    return Owned();
  }
  const std::optional<JobCpuRate>& own = CurrentProcessors().job;
  const std::uint32_t cap = own ? JobCpuCap(*own) : 0;
  if (cap != 0) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    rate.CpuRate = cap;
    SetInformationJobObject(job.get(), JobObjectCpuRateControlInformation, &rate, sizeof rate);
  }
  return job;
}

}  // namespace platform::windows

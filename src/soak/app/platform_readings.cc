#include "soak/app/platform_readings.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/load_watch.h"
#include "platform/process.h"
#include "platform/stop_requests.h"

namespace soak {

std::int64_t PlatformReadings::MonotonicMs() { return platform::MonotonicMilliseconds(); }
double PlatformReadings::WallClockSeconds() { return platform::WallClockSeconds(); }
std::int64_t PlatformReadings::LoadId() { return load_.Id(); }
std::optional<platform::EndStatus> PlatformReadings::WaitForLoad(std::int64_t milliseconds) {
  return load_.WaitFor(milliseconds);
}
std::string PlatformReadings::LoadOutput() { return load_.ReadOutput(); }
platform::EndStatus PlatformReadings::EndLoad() { return load_.End(); }
std::optional<std::string> PlatformReadings::StopRequested() { return platform::StopRequested(); }
std::optional<std::string> PlatformReadings::WaitForStop(std::int64_t milliseconds) {
  // Only ever a brief wait (Watch::kStopAfterLoadMs): polled.
  const std::int64_t until = platform::MonotonicMilliseconds() + milliseconds;
  for (;;) {
    auto stop = platform::StopRequested();
    if (stop || platform::MonotonicMilliseconds() >= until) return stop;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
std::vector<std::int64_t> PlatformReadings::ChildrenOf(std::int64_t id) { return platform::ChildrenOf(id); }
std::optional<platform::ProcessReading> PlatformReadings::Candidate(std::int64_t id) {
  return platform::ReadNewProcess(id);
}
std::optional<platform::ProcessReading> PlatformReadings::Worker(std::int64_t id) {
  return platform::ReadKnownProcess(id);
}
std::optional<std::uint64_t> PlatformReadings::Migrations(std::int64_t id) {
  return platform::ReadMigrations(id);
}
std::optional<std::string> PlatformReadings::MigrationsReason() { return platform::MigrationsReason(); }
std::vector<platform::CpuIdentity> PlatformReadings::Identities(const std::vector<std::int32_t>& indices) {
  return platform::ReadCpuIdentities(indices);
}
std::vector<platform::ProcessorTimes> PlatformReadings::ProcessorTimes() {
  return platform::ReadProcessorTimes();
}
platform::SensorReadings PlatformReadings::Sensors(const std::vector<std::int32_t>& cpus) {
  return platform::ReadSensors(cpus);
}
bool PlatformReadings::HasPassCount() { return page_ != nullptr; }
std::optional<std::uint64_t> PlatformReadings::Passes(std::int32_t cpu) {
  if (page_ == nullptr || cpu >= page_->SlotCount()) return std::nullopt;
  return page_->Passes(cpu);
}
std::optional<pass_page::CheckReading> PlatformReadings::Checks(std::int32_t cpu) {
  if (page_ == nullptr || cpu >= page_->SlotCount()) return std::nullopt;
  return page_->Checks(cpu);
}

bool PlatformReadings::WorkerStopped(std::int64_t id) { return platform::ReadStopped(id); }
std::optional<double> PlatformReadings::QuotaThrottledSeconds() {
  return platform::ReadQuotaThrottledSeconds();
}
std::vector<platform::TaskOnCpu> PlatformReadings::TasksOnCpu(std::int32_t cpu,
                                                              const std::vector<std::int64_t>& except) {
  return platform::ReadTasksOnCpu(cpu, except);
}

MachineCheckReading PlatformReadings::MachineChecks() {
  MachineCheckReading reading{.unavailable = machine_checks_.Unavailable(),
                              .source = {},
                              .vendor = machine_checks_.Vendor(),
                              .apic_ids = machine_checks_.ApicIds(),
                              .records = {},
                              .since_monotonic_s = machine_checks_since_s_};
  if (!reading.unavailable) {
    switch (machine_checks_.Format()) {
      case platform::MachineCheckFormat::kTraceEvent:
        reading.source = "mce:mce_record trace events";
        break;
      case platform::MachineCheckFormat::kKernelLog:
        reading.source = "the kernel log";
        break;
      case platform::MachineCheckFormat::kWheaEvent:
        reading.source = "WHEA-Logger events";
        break;
    }
  }
  for (const std::string& line : machine_checks_.Take()) {
    std::optional<MachineCheckRecord> record;
    switch (machine_checks_.Format()) {
      case platform::MachineCheckFormat::kTraceEvent:
        record = ParseTraceLine(line);
        break;
      case platform::MachineCheckFormat::kKernelLog:
        record = ParseKernelLogLine(line);
        break;
      case platform::MachineCheckFormat::kWheaEvent:
        record = ParseWheaEvent(line);
        break;
    }
    if (record) reading.records.push_back(*record);
  }
  return reading;
}

}  // namespace soak

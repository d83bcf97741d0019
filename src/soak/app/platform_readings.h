#pragma once

#include "platform/clock.h"
#include "platform/load_process.h"
#include "platform/machine_checks.h"
#include "platform/pass_page.h"
#include "soak/rules/readings.h"

namespace soak {

/// The readings of this machine, by the platform's calls, of a started load
/// and its pass page (null where none could be made).
class PlatformReadings final : public Readings {
 public:
  PlatformReadings(platform::LoadProcess& load, const platform::PassPage* page) : load_(load), page_(page) {}

  std::int64_t MonotonicMs() override;
  double WallClockSeconds() override;
  std::int64_t LoadId() override;
  std::optional<platform::EndStatus> WaitForLoad(std::int64_t milliseconds) override;
  std::string LoadOutput() override;
  platform::EndStatus EndLoad() override;
  std::optional<std::string> StopRequested() override;
  std::optional<std::string> WaitForStop(std::int64_t milliseconds) override;
  std::vector<std::int64_t> ChildrenOf(std::int64_t id) override;
  std::optional<platform::ProcessReading> Candidate(std::int64_t id) override;
  std::optional<platform::ProcessReading> Worker(std::int64_t id) override;
  std::optional<std::uint64_t> Migrations(std::int64_t id) override;
  std::optional<std::string> MigrationsReason() override;
  std::vector<platform::CpuIdentity> Identities(const std::vector<std::int32_t>& indices) override;
  std::vector<platform::ProcessorTimes> ProcessorTimes() override;
  platform::SensorReadings Sensors(const std::vector<std::int32_t>& cpus) override;
  bool HasPassCount() override;
  std::optional<std::uint64_t> Passes(std::int32_t cpu) override;
  std::optional<pass_page::CheckReading> Checks(std::int32_t cpu) override;
  bool WorkerStopped(std::int64_t id) override;
  std::optional<double> QuotaThrottledSeconds() override;
  std::vector<platform::TaskOnCpu> TasksOnCpu(std::int32_t cpu,
                                              const std::vector<std::int64_t>& except) override;
  MachineCheckReading MachineChecks() override;

 private:
  platform::LoadProcess& load_;
  const platform::PassPage* page_;
  // Opened with the readings, before the watch starts: what it logs from then on.
  platform::MachineCheckSource machine_checks_;
  double machine_checks_since_s_ = static_cast<double>(platform::MonotonicMilliseconds()) / 1000;
};

}  // namespace soak

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pass_page_layout.h"
#include "platform/load_process.h"
#include "platform/load_watch.h"
#include "soak/rules/machine_checks.h"

namespace soak {

/// The machine-check records read since the last reading, and what the
/// soak needs to tie them to processors.
struct MachineCheckReading {
  std::optional<std::string> unavailable;  // why none can be read here
  std::string source;                      // where they are read: "mce:mce_record trace events", ...
  std::string vendor;                      // "GenuineIntel", "AuthenticAMD"; the banks' scope depends on it
  std::vector<std::uint32_t> apic_ids;     // Windows: the APIC ID of each processor index
  std::vector<MachineCheckRecord> records;
  // When reading began (the monotonic clock, in seconds): a record the
  // kernel timed before it is from before the soak, and is not counted.
  std::optional<double> since_monotonic_s;
};

/// Everything the watch reads of the machine and of the load it watches:
/// the clocks, the load's process and its workers, the processors' times,
/// sensors and work counts. PlatformReadings reads the OS; tests fake it.
class Readings {
 public:
  Readings() = default;
  Readings(const Readings&) = delete;
  Readings& operator=(const Readings&) = delete;
  virtual ~Readings() = default;

  virtual std::int64_t MonotonicMs() = 0;
  virtual double WallClockSeconds() = 0;  // since 1970 UTC

  /// The started process's id.
  virtual std::int64_t LoadId() = 0;
  /// Waits up to `milliseconds` for the load to end (or a stop request): its end status once ended.
  virtual std::optional<platform::EndStatus> WaitForLoad(std::int64_t milliseconds) = 0;
  /// What the load wrote since the last call.
  virtual std::string LoadOutput() = 0;
  /// Ends the whole load: the started process's end status.
  virtual platform::EndStatus EndLoad() = 0;
  /// "SIGINT", ... once a stop request has come.
  virtual std::optional<std::string> StopRequested() = 0;
  /// Waits up to `milliseconds` for a stop request: StopRequested then.
  virtual std::optional<std::string> WaitForStop(std::int64_t milliseconds) = 0;

  virtual std::vector<std::int64_t> ChildrenOf(std::int64_t id) = 0;
  /// A process that may be a worker, with the index on its command line.
  virtual std::optional<platform::ProcessReading> Candidate(std::int64_t id) = 0;
  /// A known worker (its index is not read again).
  virtual std::optional<platform::ProcessReading> Worker(std::int64_t id) = 0;
  virtual std::optional<std::uint64_t> Migrations(std::int64_t id) = 0;
  virtual std::optional<std::string> MigrationsReason() = 0;

  virtual std::vector<platform::CpuIdentity> Identities(const std::vector<std::int32_t>& indices) = 0;
  virtual std::vector<platform::ProcessorTimes> ProcessorTimes() = 0;
  virtual platform::SensorReadings Sensors(const std::vector<std::int32_t>& cpus) = 0;
  /// Whether the workers count their passes (a pass page was made).
  virtual bool HasPassCount() = 0;
  /// The passes counted for processor `cpu` so far; nothing without a count.
  virtual std::optional<std::uint64_t> Passes(std::int32_t cpu) = 0;
  /// Processor `cpu`'s check record so far; nothing without a pass page.
  virtual std::optional<pass_page::CheckReading> Checks(std::int32_t /*cpu*/) { return std::nullopt; }
  /// Whether the known worker `id` is stopped (platform::ReadStopped).
  virtual bool WorkerStopped(std::int64_t /*id*/) { return false; }
  /// The soak's cgroups' throttled time so far (platform::ReadQuotaThrottledSeconds).
  virtual std::optional<double> QuotaThrottledSeconds() { return std::nullopt; }
  /// The processes last run on processor `cpu` but `except` (platform::ReadTasksOnCpu).
  virtual std::vector<platform::TaskOnCpu> TasksOnCpu(std::int32_t /*cpu*/,
                                                      const std::vector<std::int64_t>& /*except*/) {
    return {};
  }
  /// The machine-check records logged since the last call (none by default:
  /// a reading that has no source of its own logs none).
  virtual MachineCheckReading MachineChecks() { return {}; }
};

}  // namespace soak

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"
#include "soak/options.h"
#include "soak/tracker.h"

namespace soak {

/// The version of the JSON report's schema (schemas/soak-report.schema.json).
inline constexpr int kReportSchemaVersion = 1;

/// Everything about a finished soak that is not a processor's figures.
struct RunInfo {
  platform::MachineInfo machine;
  std::string soak_version;  // this program's version
  std::string program;       // the program's path
  std::vector<std::string> mode_arguments;
  double started_at = 0;  // seconds since 1970 UTC
  Duration planned;
  double ran_s = 0;
  std::optional<std::string> stopped_by;  // "SIGINT", ... when ended early
  std::optional<std::string> load_ended;  // the load's end before the time was up ("exit status 0")
  Thresholds thresholds;                  // baseline filled in
  std::int64_t interval_ms = 1000;
  std::vector<std::string> notes;  // entries listed, not judged
  platform::TimesReasons times_reasons;
  std::optional<std::string> temperature_reason, frequency_reason, throttle_reason;
};

/// One judged processor: its figures and its verdict.
struct CpuResult {
  CpuSummary summary;
  Verdict verdict;
};

/// PASS only when every processor passed (and there was one) and the soak ran its time.
bool OverallPass(const RunInfo& info, const std::vector<CpuResult>& results);

/// The summary table and the verdict line, for standard output.
std::string SummaryText(const RunInfo& info, const std::vector<CpuResult>& results);

/// The JSON report (nlohmann::json serialised, schema kReportSchemaVersion).
std::string ReportJson(const RunInfo& info, const std::vector<CpuResult>& results);

/// The verdict and the failing processors with their reasons, at most 4096
/// bytes (a Kubernetes termination message).
std::string ShortMessage(const RunInfo& info, const std::vector<CpuResult>& results);

}  // namespace soak

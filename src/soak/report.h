#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"
#include "soak/options.h"
#include "soak/tracker.h"
#include "soak/verdict.h"

namespace soak {

/// The version of the JSON report's schema (schemas/soak-report.schema.json).
inline constexpr int kReportSchemaVersion = 2;

/// Everything about a finished soak that is not a processor's figures.
struct RunInfo {
  platform::MachineInfo machine;
  std::string soak_version;  // this program's version
  std::string program;       // the program's path
  std::vector<std::string> mode_arguments;
  double started_at = 0;  // seconds since 1970 UTC
  Duration planned;
  double ran_s = 0;
  std::optional<std::string> stopped_by;  // "SIGINT", ... when ended by a stop request
  std::optional<std::string> load_ended;  // the load's end before the time was up ("exit status 0")
  Thresholds thresholds;                  // baseline and window filled in
  std::int64_t interval_ms = 1000;
  std::vector<std::string> notes;  // entries listed, not judged
  platform::TimesReasons times_reasons;
  std::optional<std::string> temperature_reason, frequency_reason, throttle_reason;
  std::optional<std::string> migrations_reason;
};

/// One judged processor: its figures, where it is and its verdict.
struct CpuResult {
  CpuSummary summary;
  CpuPlace place;
  CpuVerdict verdict;
};

/// A finished (or, while it goes, a so far) soak: what every output reads.
struct SoakResult {
  RunInfo info;
  std::vector<CpuResult> cpus;
  Outcome overall = Outcome::kPass;
  std::vector<std::string> not_judged;  // rules not judged on some processor
};

/// The result of `summaries` (with their `places`, parallel or empty) judged
/// as `end` says.
SoakResult MakeResult(RunInfo info, const std::vector<CpuSummary>& summaries,
                      const std::vector<CpuPlace>& places, const SoakEnd& end);

/// The summary table and the verdict line, for standard output.
std::string SummaryText(const SoakResult& result);

/// The verdict line alone: "Verdict: PASS - 2 of 2 CPUs held for 10 s".
std::string VerdictLine(const SoakResult& result);

/// The JSON report (nlohmann::json serialised, schema kReportSchemaVersion).
std::string ReportJson(const SoakResult& result);

/// The comparison line (ComparisonLine, for `heatspindle-soak compare`),
/// then the verdict and the failing processors with their reasons, at most
/// 4096 bytes (a Kubernetes termination message).
std::string ShortMessage(const SoakResult& result);

}  // namespace soak

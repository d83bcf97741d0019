#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"
#include "soak/rules/duration.h"
#include "soak/rules/figures.h"
#include "soak/rules/previous.h"
#include "soak/rules/thresholds.h"
#include "soak/rules/verdict.h"

namespace soak {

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
  RunIdentity run;                        // this run, its process and boot
  std::optional<PreviousRun> previous;    // the soak before it at its report's path, ended without a verdict
  std::optional<double> last_reading_at;  // seconds since 1970 UTC; nothing before the first reading
};

/// One judged processor: its figures, where it is, its verdict and its plot's points.
struct CpuResult {
  CpuSummary summary;
  CpuPlace place;
  CpuVerdict verdict;
  std::vector<PlotPoint> series;  // thinned over the soak (Tracker::PlotSeries)
};

/// A finished (or, while it goes, a so far) soak: what every output reads.
struct SoakResult {
  RunInfo info;
  std::vector<CpuResult> cpus;
  Outcome overall = Outcome::kPass;
  std::vector<std::string> not_judged;               // rules not judged on some processor
  std::vector<MachineCheck> machine_checks;          // every one read, the node's and the cores'
  std::optional<std::string> machine_checks_unread;  // why none could be read
  std::string machine_checks_source;                 // where they were read; empty: nowhere
  bool node_machine_checks_fail = false;             // they failed the soak (--node-machine-checks fail)
};

/// The node's machine checks (those of a shared bank, or that name no
/// processor the soak loads), as lines: "corrected machine check in bank 7
/// at 3 s (...) read by kernel CPU 1".
std::vector<std::string> NodeMachineCheckLines(const SoakResult& result);

/// The result of `summaries` (with their `places` and plot `series`,
/// parallel or empty) judged as `end` says.
SoakResult MakeResult(RunInfo info, const std::vector<CpuSummary>& summaries,
                      const std::vector<CpuPlace>& places, const std::vector<std::vector<PlotPoint>>& series,
                      const SoakEnd& end);

/// The same, with the verdict already judged (JudgeSoak) on those summaries.
SoakResult MakeResult(RunInfo info, const std::vector<CpuSummary>& summaries,
                      const std::vector<CpuPlace>& places, const std::vector<std::vector<PlotPoint>>& series,
                      const SoakVerdict& verdict);

/// The verdict line alone: "Verdict: PASS - 2 of 2 CPUs held for 10 s".
std::string VerdictLine(const SoakResult& result);

/// Why the soak ended before its time, if it did: "stopped early by SIGINT after 5 s of 30 s".
std::optional<std::string> CutShort(const RunInfo& info);

/// A line for each failing processor's reason: "CPU 1 (kernel CPU 1): worker 42 ended ...".
std::vector<std::string> ReasonLines(const SoakResult& result);

/// The rules not judged: one line for a rule not judged alike on every
/// processor, else one per processor.
std::vector<std::string> NotJudgedLines(const SoakResult& result);

}  // namespace soak

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"
#include "soak/options.h"
#include "soak/plan.h"

namespace soak {

/// One worker of a processor at one instant.
struct WorkerSample {
  std::int64_t id = 0;
  bool running = true;
  std::optional<std::string> end;  // how it ended, where known
  bool pinned = true;              // its affinity allows its processor alone
  std::string allowed;             // the processors it may run on ("0-3,7")
  double cpu_seconds = 0;
};

/// One judged processor at one instant.
struct CpuSample {
  std::int32_t cpu = 0;
  std::vector<WorkerSample> workers;             // every worker seen for it so far
  std::optional<platform::ProcessorTimes> times;  // nothing when the processor is offline
  std::optional<std::uint64_t> passes;            // nothing without a pass page
  platform::CpuSensors sensors;
};

/// Every judged processor at one instant, `elapsed_ms` after the start.
struct Sample {
  std::int64_t elapsed_ms = 0;
  std::vector<CpuSample> cpus;  // in the plan's order
};

/// One interval of one processor: the shares between two samples.
struct IntervalFigures {
  std::int32_t cpu = 0;
  double t_s = 0;                        // end of the interval, since the start
  std::optional<double> busy;            // the workers' CPU time / (wall - steal)
  std::optional<double> cpu_busy;        // the processor's own non-idle share
  std::optional<double> steal;           // share of the interval stolen
  std::optional<double> iowait;
  std::optional<double> passes_per_s;    // per second of (wall - steal)
  std::optional<double> temperature_c;
  std::optional<double> frequency_mhz;
  std::optional<std::uint64_t> throttle_count;
  std::int32_t workers_running = 0;
  bool pinned = true;
};

/// p5, p50 and p95 of a series.
struct Quantiles {
  double p5 = 0, p50 = 0, p95 = 0;
};

/// How a processor's worker ended.
struct WorkerEnd {
  std::int64_t id = 0;
  double at_s = 0;
  std::string how;  // "killed by signal 9", "exit status 1", "ended (status unknown)"
};

/// One processor over the whole soak.
struct CpuSummary {
  std::int32_t cpu = 0;
  std::int32_t workers = 0;
  std::optional<double> busy;            // Σ workers' CPU time / Σ (wall - steal)
  std::optional<double> steal;           // share of the soak stolen from this processor
  std::optional<double> iowait;
  std::optional<Quantiles> rate;         // passes per second, every interval
  std::optional<double> baseline_rate;   // median over the baseline
  std::optional<double> later_rate;      // median after it
  std::optional<double> hottest_c;
  std::optional<std::string> hottest_from;
  std::optional<double> lowest_mhz;
  std::optional<std::uint64_t> throttle_events;  // rise of the throttle count during the soak
  std::vector<WorkerEnd> ended;          // workers that ended during the soak
  std::optional<std::string> unpinned;   // the first affinity seen that was not the processor alone
  double unpinned_at_s = 0;
};

/// A processor's verdict: pass, or the reasons it fell short.
struct Verdict {
  bool pass = true;
  std::vector<std::string> reasons;  // "ended at 12 s (killed by signal 9)", "busy 62% < 90%", ...
};

/// A point of the plot's series (thinned: averaged over `span_s`).
struct PlotPoint {
  double t_s = 0;
  std::optional<double> busy;
  std::optional<double> passes_per_s;
  std::optional<double> temperature_c;
};

/// Summarises a soak online: each Add folds one sample into running totals,
/// a rate histogram and a thinned plot series, so that its memory stays
/// bounded whatever the duration.
class Tracker {
 public:
  /// `baseline_ms`: the part of the soak that sets the work-rate baseline.
  Tracker(const Plan& plan, std::int64_t baseline_ms, std::size_t max_plot_points = 720);

  /// Folds in a sample; the figures of the interval it closes (none for the first).
  std::vector<IntervalFigures> Add(const Sample& sample);

  /// Every processor so far, in the plan's order.
  std::vector<CpuSummary> Summaries() const;

  /// The thinned series of the plan's `position`-th processor.
  const std::vector<PlotPoint>& PlotSeries(std::size_t position) const;

 private:
  struct State;
  std::vector<State> states_;  // pimpl-free: defined in tracker.cc
  std::int64_t baseline_ms_;
  std::size_t max_plot_points_;
};

/// The verdict on one processor under `thresholds`.
Verdict Judge(const CpuSummary& summary, const Thresholds& thresholds);

/// The verdict now, in the middle of a soak that runs forever: only what
/// cannot get better (a worker ended or unpinned, throttling).
Verdict JudgeSoFar(const CpuSummary& summary);

}  // namespace soak

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"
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
  std::optional<std::uint64_t> migrations;  // the kernel's count of its moves between processors, where read
};

/// One judged processor at one instant.
struct CpuSample {
  std::int32_t cpu = 0;
  std::vector<WorkerSample> workers;              // every worker seen for it so far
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
  double t_s = 0;                  // end of the interval, since the start
  std::optional<double> busy;      // the workers' CPU time / (wall - steal)
  std::optional<double> cpu_busy;  // the processor's own non-idle share
  std::optional<double> steal;     // share of the interval stolen
  std::optional<double> iowait;
  std::optional<double> passes_per_s;  // per second of (wall - steal)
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

/// The stretch of a soak where a figure was lowest.
struct LowWindow {
  double start_s = 0;  // since the start of the soak
  double length_s = 0;
  double value = 0;             // the figure over it (busy share, passes per second)
  std::optional<double> steal;  // the share of it stolen, where the OS tells steal
};

/// How a processor's worker ended.
struct WorkerEnd {
  std::int64_t id = 0;
  double at_s = 0;
  std::string how;  // "killed by signal 9", "exit status 1", "its status is not known"
};

/// One processor over the whole soak.
struct CpuSummary {
  std::int32_t cpu = 0;
  std::int32_t workers = 0;
  std::optional<double> busy;   // Σ workers' CPU time / Σ (wall - steal)
  std::optional<double> steal;  // share of the soak stolen from this processor
  std::optional<double> iowait;
  std::optional<double> steal_s;         // the seconds stolen from this processor, where the OS tells steal
  std::optional<std::uint64_t> passes;   // the passes counted from the first sample on, where counted
  double watched_s = 0;                  // from the first sample to the last
  std::optional<Quantiles> rate;         // passes per second, every interval
  std::optional<double> baseline_rate;   // passes per second over the baseline
  std::optional<double> later_rate;      // passes per second after it
  std::uint64_t baseline_intervals = 0;  // the intervals each rate is of
  std::uint64_t later_intervals = 0;
  // The lowest busy share over a whole window, and the lowest work rate over
  // a whole window after the baseline; nothing before a window has passed.
  std::optional<LowWindow> lowest_busy_window;
  std::optional<LowWindow> lowest_rate_window;
  std::optional<double> mean_mhz;  // over the samples where the frequency was read
  std::optional<double> hottest_c;
  std::optional<std::string> hottest_from;
  std::optional<double> lowest_mhz;
  std::optional<std::uint64_t> throttle_events;  // rise of the throttle count during the soak
  std::vector<WorkerEnd> ended;                  // workers that ended during the soak
  std::optional<std::string> unpinned;           // the first affinity seen that was not the processor alone
  double unpinned_at_s = 0;
  // The workers' moves between processors since they were first seen pinned;
  // nothing where no migration count was read.
  std::optional<std::uint64_t> migrations;
  double migrated_after_s = 0;  // the last reading that showed no move yet
  double migrated_by_s = 0;     // the first that showed one
};

/// A point of the plot's series (thinned: averaged over `span_s`).
struct PlotPoint {
  double t_s = 0;     // the end of the time it covers
  double span_s = 0;  // how long that is: one interval, or adjacent ones merged
  std::optional<double> busy;
  std::optional<double> passes_per_s;
  std::optional<double> temperature_c;
};

/// Summarises a soak online: each Add folds one sample into running totals,
/// a rate histogram and a thinned plot series, so that its memory stays
/// bounded whatever the duration.
///
/// An interval's figures come from the difference of two samples of a
/// processor. Its steal share (from the processor's times) is taken off its
/// wall time, at most 95 % of it, so that an interval stolen almost whole
/// still gives finite figures; where the OS tells no steal, none is taken off.
/// A worker is counted from its first sample on; CPU time that goes backwards
/// (its id reused by another process) counts as none. The work rate's
/// quantiles and medians come from a log-scale histogram with bins 1 % wide
/// (1e-3 to 1e13 passes/s, a rate outside in the end bin, 0 in one of its own).
/// An interval mostly within the baseline counts for the baseline's rate,
/// one mostly after it for the later rate. A window slides over the intervals:
/// each time the intervals of the last `window_ms` make a whole window, its
/// busy share (and, once all of it lies past the baseline, its work rate) is
/// held against the lowest so far. When the plot series is full, its
/// adjacent points are merged in pairs (averages), and new points each cover
/// as many intervals as the merged ones do.
class Tracker {
 public:
  /// `baseline_ms`: the part of the soak that sets the work-rate baseline;
  /// `window_ms`: the stretch over which busy and the rate are judged.
  Tracker(const Plan& plan, std::int64_t baseline_ms, std::int64_t window_ms,
          std::size_t max_plot_points = 720);
  ~Tracker();
  Tracker(Tracker&&) noexcept;
  Tracker& operator=(Tracker&&) noexcept;

  /// Folds in a sample; the figures of the interval it closes (none for the first).
  std::vector<IntervalFigures> Add(const Sample& sample);

  /// Every processor so far, in the plan's order.
  std::vector<CpuSummary> Summaries() const;

  /// The thinned series of the plan's `position`-th processor.
  const std::vector<PlotPoint>& PlotSeries(std::size_t position) const;

  /// How many values it holds (histogram bins, plot points, workers): a
  /// bound on its memory, which does not grow with the soak's length.
  std::size_t HeldValues() const;

 private:
  struct State;
  std::vector<State> states_;  // pimpl-free: defined in tracker.cc
  std::int64_t baseline_ms_;
  std::int64_t window_ms_;
  std::size_t max_plot_points_;
};

}  // namespace soak

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"
#include "soak/rules/figures.h"
#include "soak/rules/plan.h"

namespace soak {

/// One worker of a processor at one instant.
struct WorkerSample {
  std::int64_t id = 0;
  bool running = true;
  std::optional<std::string> end;     // how it ended, where known
  EndCause cause = EndCause::kOther;  // once it has ended
  bool unread = false;                // gone before this reading: cpu_seconds is the last one read
  bool pinned = true;                 // its affinity allows its processor alone
  std::string allowed;                // the processors it may run on ("0-3,7")
  double cpu_seconds = 0;
  std::optional<double> wait_seconds;       // runnable but waiting for its processor, where read
  bool stopped = false;                     // seen stopped (SIGSTOP, a debugger)
  std::optional<std::uint64_t> migrations;  // the kernel's count of its moves between processors, where read
};

/// One judged processor at one instant.
struct CpuSample {
  std::int32_t cpu = 0;
  std::vector<WorkerSample> workers;              // every worker seen for it so far
  std::optional<platform::ProcessorTimes> times;  // nothing when the processor is offline
  std::optional<std::uint64_t> passes;            // nothing without a pass page
  std::optional<pass_page::CheckReading> checks;  // its check record; nothing without a pass page
  platform::CpuSensors sensors;
};

/// Every judged processor at one instant, `elapsed_ms` after the start.
struct Sample {
  std::int64_t elapsed_ms = 0;
  std::vector<CpuSample> cpus;  // in the plan's order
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
/// adjacent points are merged in pairs (averages, each keeping the lowest busy
/// share and work rate of its intervals, which the plot draws), and new
/// points each cover as many intervals as the merged ones do. A stretch that the soak did not
/// watch is no interval: it counts in no figure, and no window spans it; nor
/// is one in which a worker ended unread (its launcher reaped it first), whose
/// CPU time in it is not known. What else went on in an interval (Evidence)
/// is summed as its time is: the workers' wait, the time they neither ran nor
/// waited, the processor's time on other tasks, and the quota's throttled
/// time, shared evenly over the judged processors (the kernel sums it over
/// those the cgroup ran on).
class Tracker {
 public:
  /// `baseline_ms`: the part of the soak that sets the work-rate baseline;
  /// `window_ms`: the stretch over which busy and the rate are judged.
  Tracker(const Plan& plan, std::int64_t baseline_ms, std::int64_t window_ms,
          std::size_t max_plot_points = 720);
  ~Tracker();
  Tracker(Tracker&&) noexcept;
  Tracker& operator=(Tracker&&) noexcept;

  /// Folds in a sample; the figures of the interval it closes (none for the
  /// first). `watched` false: the soak did not watch the stretch since the
  /// last sample (it came far later than planned), which closes no interval.
  /// `quota_throttled_s`: the time the soak's cgroups were throttled by a CPU
  /// quota so far, summed over their processors; nothing where not read.
  std::vector<IntervalFigures> Add(const Sample& sample, bool watched = true,
                                   std::optional<double> quota_throttled_s = std::nullopt);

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
  std::optional<double> last_quota_s_;
};

}  // namespace soak

#pragma once

// What the tracker makes of the samples, and what the verdict and the
// outputs read: an interval's figures, a processor's over the whole soak,
// the plot's points.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pass_page_layout.h"

namespace soak {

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

/// What else went on over a stretch of a processor's time, as shares of
/// the time it had (wall net of steal), where read: what may have held its
/// worker back.
struct Evidence {
  std::optional<double> waited;      // its workers were runnable but another task ran (schedstat)
  std::optional<double> absent;      // its workers neither ran nor waited to run (stopped, asleep)
  double stopped = 0;                // of that, while a worker was seen stopped (SIGSTOP, a debugger)
  std::optional<double> others;      // the processor ran something else (its own busy less the workers')
  std::optional<double> quota;       // the soak's cgroups were throttled by their CPU quota, per processor
  std::optional<double> mean_mhz;    // cpufreq over it
  std::uint64_t throttle_rises = 0;  // thermal throttle events in it
};

/// The stretch of a soak where a figure was lowest.
struct LowWindow {
  double start_s = 0;  // since the start of the soak
  double length_s = 0;
  double value = 0;             // the figure over it (busy share, passes per second)
  std::optional<double> steal;  // the share of it stolen, where the OS tells steal
  Evidence evidence{};
};

/// What is known of why a worker ended.
enum class EndCause {
  kOther,       // an exit, a kill, a crash
  kStopSignal,  // SIGTERM, SIGINT or SIGHUP (Windows: a console's control event)
  kKilled,      // SIGKILL: from outside, or as its launcher's end takes it along
  kUnknown,     // its status could not be read (its launcher reaped it first)
};

/// How a processor's worker ended.
struct WorkerEnd {
  std::int64_t id = 0;
  double at_s = 0;
  std::string how;  // "killed by signal 9", "exit status 1", "its status is not known"
  EndCause cause = EndCause::kOther;
};

/// The stretches between two samples that the soak did not watch: it was
/// suspended (SIGSTOP, Ctrl+Z) or too slow to sample, and the next sample
/// came far later than planned.
struct Unwatched {
  double from_s = 0, to_s = 0;  // the first such stretch, since the start
  std::uint64_t count = 0;      // how many
  double total_s = 0;           // their time, all told
};

/// What a processor's workers found when they checked their work: the
/// checks run, the wrong results, and the first of these.
struct CheckFigures {
  std::uint64_t checks = 0;
  std::uint64_t mismatches = 0;
  std::optional<double> first_at_s;  // the sample that first showed a wrong result, since the start
  pass_page::CheckKind first_kind = pass_page::CheckKind::kNone;  // kNone: its details not read
  std::uint64_t first_check = 0;                                  // which check of its worker, from 1
  std::uint64_t first_expected = 0, first_got = 0;                // the doubles' bits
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
  double watched_s = 0;                  // from the first sample to the last, less any stretch not watched
  std::optional<Unwatched> unwatched;    // nothing: every stretch between two samples was watched
  std::optional<Quantiles> rate;         // passes per second, every interval
  std::optional<double> baseline_rate;   // passes per second over the baseline
  std::optional<double> later_rate;      // passes per second after it
  std::uint64_t baseline_intervals = 0;  // the intervals each rate is of
  std::uint64_t later_intervals = 0;
  // The lowest busy share over a whole window, and the lowest work rate over
  // a whole window after the baseline; nothing before a window has passed.
  std::optional<LowWindow> lowest_busy_window;
  std::optional<LowWindow> lowest_rate_window;
  // The window of the most steal (value: its steal share), and what went on after the baseline.
  std::optional<LowWindow> most_stolen_window;
  Evidence later_evidence{};
  Evidence evidence{};             // over the whole soak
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
  double migrated_after_s = 0;         // the last reading that showed no move yet
  double migrated_by_s = 0;            // the first that showed one
  std::optional<CheckFigures> checks;  // nothing where no check record was read
};

/// A point of the plot's series (thinned: its intervals' means over `span_s`,
/// and the lowest of them, which a stall within the span reads).
struct PlotPoint {
  double t_s = 0;     // the end of the time it covers
  double span_s = 0;  // how long that is: one interval, or adjacent ones merged
  std::optional<double> busy;
  std::optional<double> passes_per_s;
  std::optional<double> temperature_c;
  std::optional<double> lowest_busy;  // the lowest busy share of one of its intervals
  std::optional<double> lowest_passes_per_s;
};

}  // namespace soak

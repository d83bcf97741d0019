#include "soak/rules/tracker.h"

#include <algorithm>
#include <cstdio>

#include "soak/rules/statistics.h"

namespace soak {
namespace {

constexpr double kMaxStealShare = 0.95;

struct WorkerState {
  std::int64_t id = 0;
  double cpu_seconds = 0;
  std::optional<double> wait_seconds;
  bool ended = false;
  std::optional<std::uint64_t> first_migrations;  // the count when first read
  std::uint64_t migrations = 0;                   // the rise since
};

// Shares of an interval from two readings of a processor's times.
struct TimeShares {
  std::optional<double> cpu_busy, steal, iowait;
};

TimeShares Shares(const platform::ProcessorTimes& before, const platform::ProcessorTimes& after) {
  const double total = after.total_s - before.total_s;
  if (total <= 0) return {};
  const auto delta = [](const std::optional<double>& a,
                        const std::optional<double>& b) -> std::optional<double> {
    if (!a || !b) return std::nullopt;
    return std::max(0.0, *b - *a);
  };
  TimeShares shares;
  const std::optional<double> steal = delta(before.steal_s, after.steal_s);
  const std::optional<double> iowait = delta(before.iowait_s, after.iowait_s);
  if (steal) shares.steal = std::min(1.0, *steal / total);
  if (iowait) shares.iowait = std::min(1.0, *iowait / total);
  // Net of steal, like the workers' busy share: what it ran of the time it had.
  const double idle = std::max(0.0, after.idle_s - before.idle_s) + iowait.value_or(0);
  const double had = total - steal.value_or(0);
  if (had > 0) shares.cpu_busy = std::clamp((had - idle) / had, 0.0, 1.0);
  return shares;
}

}  // namespace

struct Tracker::State {
  State(const PlannedCpu& cpu, double window_s, std::size_t max_plot_points)
      : planned(cpu), window(window_s), plot(max_plot_points) {}

  // What `cpu` shows at `at_s`, interval or not: sensors' extremes, ended and
  // unpinned workers. Sets the running count and whether all are pinned.
  void See(const CpuSample& cpu, double at_s, IntervalFigures& row) {
    const platform::CpuSensors& sensors = cpu.sensors;
    if (sensors.temperature_c && (!hottest_c || *sensors.temperature_c > *hottest_c)) {
      hottest_c = sensors.temperature_c;
      hottest_from = sensors.temperature_from;
    }
    if (sensors.frequency_mhz && (!lowest_mhz || *sensors.frequency_mhz < *lowest_mhz)) {
      lowest_mhz = sensors.frequency_mhz;
    }
    mhz.Add(sensors.frequency_mhz);
    if (sensors.throttle_count) {
      // Rises only: a count that falls (a driver reloaded) starts again from there.
      std::uint64_t& events = throttle_events.emplace(throttle_events.value_or(0));
      if (last_throttle && *sensors.throttle_count > *last_throttle)
        events += *sensors.throttle_count - *last_throttle;
      last_throttle = sensors.throttle_count;
    }
    bool checked_migrations = false;
    for (std::size_t at = 0; at < cpu.workers.size(); ++at) {
      const WorkerSample& worker = cpu.workers[at];
      WorkerState& known = Worker(worker, at);
      if (!worker.running) {
        if (!known.ended) {
          ended.push_back({.id = worker.id,
                           .at_s = at_s,
                           .how = worker.end.value_or("its status is not known"),
                           .cause = worker.end ? worker.cause : EndCause::kUnknown});
          // Gone unread: its CPU time since the last reading is lost.
          unmeasured = unmeasured || worker.unread;
        }
        known.ended = true;
        continue;
      }
      ++row.workers_running;
      if (worker.migrations && (known.first_migrations || worker.pinned)) {
        // A worker is counted from its first reading pinned on: its own
        // pinning is a move, made before.
        if (!known.first_migrations) known.first_migrations = worker.migrations;
        if (*worker.migrations > *known.first_migrations + known.migrations) {
          if (total_migrations() == 0) {
            migrated_after_s = last_migration_check_s;
            migrated_by_s = at_s;
          }
          known.migrations = *worker.migrations - *known.first_migrations;
        }
        migrations_read = true;
        checked_migrations = true;
      }
      if (!worker.pinned) {
        row.pinned = false;
        if (!unpinned) {
          unpinned = worker.allowed;
          unpinned_at_s = at_s;
        }
      }
    }
    if (checked_migrations && total_migrations() == 0) last_migration_check_s = at_s;
    if (cpu.checks) SeeChecks(*cpu.checks, at_s);
  }

  // A check record only rises; the first wrong result is timed by the
  // sample that first showed one.
  void SeeChecks(const pass_page::CheckReading& reading, double at_s) {
    CheckFigures& figures = checks ? *checks : checks.emplace();
    figures.checks = std::max(figures.checks, reading.checks);
    figures.mismatches = std::max(figures.mismatches, reading.mismatches);
    if (figures.mismatches > 0 && !figures.first_at_s) figures.first_at_s = at_s;
    if (figures.first_kind == pass_page::CheckKind::kNone &&
        reading.first_kind != pass_page::CheckKind::kNone) {
      figures.first_kind = reading.first_kind;
      figures.first_check = reading.first_check;
      figures.first_expected = reading.first_expected;
      figures.first_got = reading.first_got;
    }
  }

  std::uint64_t total_migrations() const {
    std::uint64_t total = 0;
    for (const WorkerState& worker : workers) total += worker.migrations;
    return total;
  }

  // The state of `worker`, from its first sight on; `at` is where it most
  // likely is: samples list a CPU's workers in the same order each time, and
  // a search for each of a thousand workers would cost more than reading them.
  WorkerState& Worker(const WorkerSample& worker, std::size_t at) {
    if (at < workers.size() && workers[at].id == worker.id) return workers[at];
    const auto known = std::ranges::find(workers, worker.id, &WorkerState::id);
    if (known != workers.end()) return *known;
    WorkerState& added = workers.emplace_back();
    added.id = worker.id;
    added.cpu_seconds = worker.cpu_seconds;
    added.wait_seconds = worker.wait_seconds;
    return added;
  }

  // The stretch from the last sample to `cpu` (at `to_s`), not measured: its
  // workers' CPU time counts for nothing, and the next window starts after
  // it. Not watched, it is told as such.
  void Skip(const CpuSample& cpu, double from_s, double to_s, bool watched) {
    for (std::size_t at = 0; at < cpu.workers.size(); ++at) {
      const WorkerSample& worker = cpu.workers[at];
      WorkerState& known = Worker(worker, at);
      known.cpu_seconds = worker.cpu_seconds;
      known.wait_seconds = worker.wait_seconds;
    }
    window.Restart();
    if (watched) return;
    if (!unwatched) unwatched = Unwatched{.from_s = from_s, .to_s = to_s, .count = 0, .total_s = 0};
    ++unwatched->count;
    unwatched->total_s += to_s - from_s;
  }

  // The figures of the interval from the last sample to `cpu`, `wall_s` long, folded into the totals.
  void Close(const CpuSample& cpu, double wall_s, bool in_baseline, std::optional<double> quota_s,
             IntervalFigures& row) {
    double worker_s = 0;
    double waited_s = 0;
    bool wait_known = true;
    bool stopped = false;
    for (std::size_t at = 0; at < cpu.workers.size(); ++at) {
      const WorkerSample& worker = cpu.workers[at];
      WorkerState& known = Worker(worker, at);
      worker_s += std::max(0.0, worker.cpu_seconds - known.cpu_seconds);
      known.cpu_seconds = worker.cpu_seconds;
      if (worker.running && worker.wait_seconds && known.wait_seconds) {
        waited_s += std::max(0.0, *worker.wait_seconds - *known.wait_seconds);
      } else if (worker.running) {
        wait_known = false;
      }
      known.wait_seconds = worker.wait_seconds;
      stopped = stopped || (worker.running && worker.stopped);
    }
    TimeShares shares;
    if (last_times && cpu.times) {
      shares = Shares(*last_times, *cpu.times);
      const double total_s = cpu.times->total_s - last_times->total_s;
      steal.Add(shares.steal, total_s);
      iowait.Add(shares.iowait, total_s);
    }
    const double stolen_s = std::min(shares.steal.value_or(0), kMaxStealShare) * wall_s;
    const double net_s = wall_s - stolen_s;
    // A worker cannot run more than the time its processor had: a reading
    // a little past that is the time between reading it and the clock.
    worker_s = std::min(worker_s, net_s);
    row.busy = worker_s / net_s;
    row.cpu_busy = shares.cpu_busy;
    row.steal = shares.steal;
    row.iowait = shares.iowait;
    row.temperature_c = cpu.sensors.temperature_c;
    row.frequency_mhz = cpu.sensors.frequency_mhz;
    row.throttle_count = cpu.sensors.throttle_count;
    Slice slice{.start_s = row.t_s - wall_s,
                .end_s = row.t_s,
                .worker_s = worker_s,
                .net_s = net_s,
                .steal_s = stolen_s,
                .wall_s = wall_s,
                .passes = std::nullopt,
                .later = !in_baseline};
    // What held the workers back, in seconds of the time the processor had.
    const std::int32_t running = row.workers_running;
    if (wait_known && running > 0) {
      // With several workers a processor's time is theirs together: their waits overlap.
      slice.waited_s = std::min(waited_s / running, net_s - worker_s);
      slice.absent_s = std::max(0.0, net_s - worker_s - slice.waited_s);
      // Seen stopped at its end, a worker that did not run was stopped for it.
      if (stopped) slice.stopped_s = slice.absent_s;
    } else {
      slice.without_wait = 1;
    }
    if (shares.cpu_busy) {
      slice.others_s = std::max(0.0, *shares.cpu_busy * net_s - worker_s);
    } else {
      slice.without_others = 1;
    }
    if (quota_s) {
      slice.quota_s = std::min(*quota_s, net_s);
    } else {
      slice.without_quota = 1;
    }
    if (cpu.sensors.frequency_mhz) {
      slice.mhz_s = *cpu.sensors.frequency_mhz * wall_s;
    } else {
      slice.without_mhz = 1;
    }
    if (cpu.sensors.throttle_count && last_throttle_close &&
        *cpu.sensors.throttle_count > *last_throttle_close)
      slice.throttle_rises = *cpu.sensors.throttle_count - *last_throttle_close;
    last_throttle_close = cpu.sensors.throttle_count;
    if (last_passes && cpu.passes && *cpu.passes >= *last_passes) {
      slice.passes = double(*cpu.passes - *last_passes);
      row.passes_per_s = *slice.passes / net_s;
      all_rates.Add(*row.passes_per_s);
      Slice& part = in_baseline ? baseline : later;
      // The rest of the slice's time, and what went on in it, as Slice::Add sums them.
      const std::optional<double> passes = part.passes;
      Slice counted = slice;
      counted.worker_s = counted.steal_s = 0;
      part.Add(counted);
      part.passes = passes.value_or(0) + *slice.passes;
      passes_counted += *cpu.passes - *last_passes;
      ++(in_baseline ? baseline_intervals : later_intervals);
    }
    Slice whole = slice;
    whole.passes.reset();
    total.Add(whole);
    any_interval = true;
    window.Add(slice, shares.steal.has_value());

    plot.Add({.t_s = row.t_s,
              .span_s = wall_s,
              .busy = row.busy,
              .passes_per_s = row.passes_per_s,
              .temperature_c = row.temperature_c,
              .lowest_busy = row.busy,
              .lowest_passes_per_s = row.passes_per_s});
  }

  CpuSummary Summary() const {
    CpuSummary summary;
    summary.cpu = planned.cpu;
    summary.workers = planned.workers;
    summary.watched_s = double(last_ms) / 1000 - (unwatched ? unwatched->total_s : 0);
    summary.unwatched = unwatched;
    if (any_interval) summary.busy = std::min(1.0, total.worker_s / total.net_s);
    summary.steal = steal.Value();
    summary.iowait = iowait.Value();
    if (steal.total_s > 0) summary.steal_s = steal.part_s;
    if (later_intervals + baseline_intervals > 0) summary.passes = passes_counted;
    if (const auto p50 = all_rates.Quantile(0.5)) {
      summary.rate =
          Quantiles{.p5 = *all_rates.Quantile(0.05), .p50 = *p50, .p95 = *all_rates.Quantile(0.95)};
    }
    const auto rate_of = [](const Slice& part) {
      return part.passes && part.net_s > 0 ? std::optional(*part.passes / part.net_s) : std::nullopt;
    };
    summary.baseline_rate = rate_of(baseline);
    summary.later_rate = rate_of(later);
    summary.baseline_intervals = baseline_intervals;
    summary.later_intervals = later_intervals;
    summary.lowest_busy_window = window.LowestBusy();
    summary.lowest_rate_window = window.LowestRate();
    summary.most_stolen_window = window.MostStolen();
    summary.later_evidence = later.EvidenceOf();
    summary.evidence = total.EvidenceOf();
    summary.mean_mhz = mhz.Value();
    summary.hottest_c = hottest_c;
    summary.hottest_from = hottest_from;
    summary.lowest_mhz = lowest_mhz;
    summary.throttle_events = throttle_events;
    summary.ended = ended;
    summary.unpinned = unpinned;
    summary.unpinned_at_s = unpinned_at_s;
    if (migrations_read) {
      summary.migrations = total_migrations();
      summary.migrated_after_s = migrated_after_s;
      summary.migrated_by_s = migrated_by_s;
    }
    summary.checks = checks;
    return summary;
  }

  std::size_t Held() const {
    return all_rates.Held() + window.Held() + plot.Points().size() + workers.size() + ended.size();
  }

  PlannedCpu planned;
  // The last sample, which the next interval starts from.
  bool seen = false;
  std::int64_t last_ms = 0;
  std::optional<platform::ProcessorTimes> last_times;
  std::optional<std::uint64_t> last_passes;
  std::optional<std::uint64_t> last_throttle;
  std::optional<std::uint64_t> last_throttle_close;  // the throttle count at the last interval's end
  std::vector<WorkerState> workers;

  // The intervals' totals.
  Slice total, baseline, later;
  std::uint64_t baseline_intervals = 0, later_intervals = 0;
  std::uint64_t passes_counted = 0;
  bool any_interval = false;
  std::optional<Unwatched> unwatched;
  bool unmeasured = false;  // a worker ended unread in the sample being folded
  ShareOfTime steal, iowait;
  RateHistogram all_rates;
  Window window;
  Plot plot;

  // The instants' extremes and events.
  std::optional<double> hottest_c;
  std::optional<std::string> hottest_from;
  std::optional<double> lowest_mhz;
  Mean mhz;
  std::optional<std::uint64_t> throttle_events;
  std::vector<WorkerEnd> ended;
  std::optional<std::string> unpinned;
  double unpinned_at_s = 0;
  bool migrations_read = false;
  double last_migration_check_s = 0, migrated_after_s = 0, migrated_by_s = 0;
  std::optional<CheckFigures> checks;
};

Tracker::Tracker(const Plan& plan, std::int64_t baseline_ms, std::int64_t window_ms,
                 std::size_t max_plot_points)
    : baseline_ms_(baseline_ms),
      window_ms_(std::max<std::int64_t>(1, window_ms)),
      max_plot_points_(std::max<std::size_t>(2, max_plot_points)) {
  for (const PlannedCpu& cpu : plan.cpus)
    states_.emplace_back(cpu, double(window_ms_) / 1000, max_plot_points_);
}

Tracker::~Tracker() = default;
Tracker::Tracker(Tracker&&) noexcept = default;
Tracker& Tracker::operator=(Tracker&&) noexcept = default;

std::vector<IntervalFigures> Tracker::Add(const Sample& sample, bool watched,
                                          std::optional<double> quota_throttled_s) {
  std::vector<IntervalFigures> figures;
  // The quota's throttled time since the last sample, on each judged processor.
  std::optional<double> quota_s;
  if (quota_throttled_s && last_quota_s_ && !states_.empty())
    quota_s = std::max(0.0, *quota_throttled_s - *last_quota_s_) / double(states_.size());
  last_quota_s_ = quota_throttled_s;
  for (const CpuSample& cpu : sample.cpus) {
    const auto state = std::ranges::find(states_, cpu.cpu, [](const State& s) { return s.planned.cpu; });
    if (state == states_.end()) continue;
    IntervalFigures row;
    row.cpu = cpu.cpu;
    row.t_s = double(sample.elapsed_ms) / 1000;
    state->unmeasured = false;
    state->See(cpu, row.t_s, row);
    // The first sample opens the first interval; one not later than the last closes none.
    if (state->seen && sample.elapsed_ms <= state->last_ms) continue;
    if (state->seen && (!watched || state->unmeasured)) {
      state->Skip(cpu, double(state->last_ms) / 1000, row.t_s, watched);
    } else if (state->seen) {
      // An interval is the baseline's when most of it lies within: its end
      // comes a little after the instant planned, by the time the readings took.
      state->Close(cpu, double(sample.elapsed_ms - state->last_ms) / 1000,
                   sample.elapsed_ms + state->last_ms <= 2 * baseline_ms_, quota_s, row);
      figures.push_back(row);
    }
    state->seen = true;
    state->last_ms = sample.elapsed_ms;
    state->last_times = cpu.times;
    state->last_passes = cpu.passes;
  }
  return figures;
}

std::vector<CpuSummary> Tracker::Summaries() const {
  std::vector<CpuSummary> summaries;
  for (const State& state : states_) summaries.push_back(state.Summary());
  return summaries;
}

const std::vector<PlotPoint>& Tracker::PlotSeries(std::size_t position) const {
  return states_.at(position).plot.Points();
}

std::size_t Tracker::HeldValues() const {
  std::size_t held = 0;
  for (const State& state : states_) held += state.Held();
  return held;
}

}  // namespace soak

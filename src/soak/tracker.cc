#include "soak/tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>

namespace soak {
namespace {

constexpr double kMaxStealShare = 0.95;
constexpr std::int64_t kBucketMs = 5000;  // the last minute is kept in these steps
constexpr std::int64_t kMinuteMs = 60000;

// Work rates on a log scale: bin i holds [1.01^i, 1.01^(i+1)).
class RateHistogram {
 public:
  void Add(double rate) {
    ++count_;
    if (rate <= 0) {
      ++zeros_;
      return;
    }
    const double bin = std::floor(std::log(rate) / LogStep());
    ++bins_[static_cast<int>(std::clamp(bin, double{kLowestBin}, double{kHighestBin}))];
  }

  std::optional<double> Quantile(double q) const {
    if (count_ == 0) return std::nullopt;
    // Nearest rank: the value below which a share q of the rates lies.
    const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * double(count_))));
    std::uint64_t below = zeros_;
    if (rank <= below) return 0.0;
    for (const auto& [bin, count] : bins_) {
      below += count;
      if (rank <= below) return std::exp((bin + 0.5) * LogStep());  // the bin's middle
    }
    return std::exp((bins_.rbegin()->first + 0.5) * LogStep());
  }

  std::size_t Held() const { return bins_.size(); }
  std::uint64_t Count() const { return count_; }

 private:
  static double LogStep() { return std::log(1.01); }
  static constexpr int kLowestBin = -695;   // 1e-3 passes/s
  static constexpr int kHighestBin = 3008;  // 1e13 passes/s
  std::map<int, std::uint64_t> bins_;
  std::uint64_t zeros_ = 0;
  std::uint64_t count_ = 0;
};

struct WorkerState {
  std::int64_t id = 0;
  double cpu_seconds = 0;
  bool ended = false;
};

// A running mean of an optional figure.
struct Mean {
  double sum = 0;
  std::int64_t count = 0;
  void Add(const std::optional<double>& value) {
    if (!value) return;
    sum += *value;
    ++count;
  }
  void Add(const Mean& other) {
    sum += other.sum;
    count += other.count;
  }
  std::optional<double> Value() const {
    return count > 0 ? std::optional(sum / double(count)) : std::nullopt;
  }
};

// A series of at most `max_points`: when full, adjacent pairs are merged,
// and each point from then on covers twice as many intervals.
class Plot {
 public:
  explicit Plot(std::size_t max_points) : max_points_(max_points) {}

  void Add(const PlotPoint& point) {
    Sums sums{.intervals = 1};
    sums.busy.Add(point.busy);
    sums.rate.Add(point.passes_per_s);
    sums.temperature.Add(point.temperature_c);
    if (!points_.empty() && sums_.back().intervals < intervals_per_point_) {
      Merge(points_.size() - 1, point, sums);
      return;
    }
    if (points_.size() == max_points_) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < points_.size(); i += 2, ++kept) {
        points_[kept] = points_[i];
        sums_[kept] = sums_[i];
        if (i + 1 < points_.size()) Merge(kept, points_[i + 1], sums_[i + 1]);
      }
      points_.resize(kept);
      sums_.resize(kept);
      intervals_per_point_ *= 2;
    }
    points_.push_back(point);
    sums_.push_back(sums);
  }

  const std::vector<PlotPoint>& Points() const { return points_; }

 private:
  // What a point averages, kept beside it so that merged points weigh right.
  struct Sums {
    std::int64_t intervals = 0;
    Mean busy{}, rate{}, temperature{};
  };

  // Point `at` takes in `later`, which follows it.
  void Merge(std::size_t at, const PlotPoint& later, const Sums& later_sums) {
    Sums& sums = sums_[at];
    sums.intervals += later_sums.intervals;
    sums.busy.Add(later_sums.busy);
    sums.rate.Add(later_sums.rate);
    sums.temperature.Add(later_sums.temperature);
    PlotPoint& point = points_[at];
    point.t_s = later.t_s;
    point.span_s += later.span_s;
    point.busy = sums.busy.Value();
    point.passes_per_s = sums.rate.Value();
    point.temperature_c = sums.temperature.Value();
  }

  std::size_t max_points_;
  std::int64_t intervals_per_point_ = 1;
  std::vector<PlotPoint> points_;
  std::vector<Sums> sums_;
};

// Time of some intervals: the workers' CPU time, wall time net of steal, steal, wall.
struct Bucket {
  std::int64_t index = 0;  // of kBucketMs, in the last minute
  double worker_s = 0, net_s = 0, steal_s = 0, wall_s = 0;
  void Add(const Bucket& other) {
    worker_s += other.worker_s;
    net_s += other.net_s;
    steal_s += other.steal_s;
    wall_s += other.wall_s;
  }
};

// A share of a processor's time over the intervals where the OS tells it.
struct ShareOfTime {
  double part_s = 0, total_s = 0;
  void Add(const std::optional<double>& share, double interval_s) {
    if (!share) return;
    part_s += *share * interval_s;
    total_s += interval_s;
  }
  std::optional<double> Value() const { return total_s > 0 ? std::optional(part_s / total_s) : std::nullopt; }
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

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Seconds(double seconds) { return Fixed(seconds, std::fmod(seconds, 1.0) == 0 ? 0 : 1) + " s"; }

// A share as a percentage with one decimal, or more where `other` would read the same.
std::string Percent(double share, double other) {
  int decimals = 1;
  while (decimals < 3 && Fixed(share * 100, decimals) == Fixed(other * 100, decimals)) ++decimals;
  return Fixed(share * 100, decimals) + " %";
}

std::string Percent(double share) { return Fixed(share * 100, 1) + " %"; }

// Three significant digits; from 1000 on as 1.20e6.
std::string Rate(double rate) {
  char text[64];
  if (rate < 999.5) {
    std::snprintf(text, sizeof text, "%.3g", rate);
    return text;
  }
  std::snprintf(text, sizeof text, "%.2e", rate);
  std::string shown = text;
  const std::size_t e = shown.find('e');
  std::size_t digits = e + 1;
  if (shown[digits] == '+') ++digits;
  while (digits + 1 < shown.size() && shown[digits] == '0') ++digits;
  return shown.substr(0, e + 1) + shown.substr(digits);
}

// What cannot recover: ended and unpinned workers, throttling.
void Lasting(const CpuSummary& summary, Verdict& verdict) {
  for (const WorkerEnd& end : summary.ended) {
    verdict.reasons.push_back("worker " + std::to_string(end.id) + " ended at " + Seconds(end.at_s) + " (" +
                              end.how + ")");
  }
  if (summary.unpinned) {
    verdict.reasons.push_back("not pinned: allowed " + *summary.unpinned + " at " +
                              Seconds(summary.unpinned_at_s));
  }
  if (summary.throttle_events && *summary.throttle_events > 0) {
    verdict.reasons.push_back(*summary.throttle_events == 1
                                  ? std::string("throttled once")
                                  : "throttled " + std::to_string(*summary.throttle_events) + " times");
  }
}

void Busy(double busy, const std::optional<double>& steal, double min_busy, std::string_view over,
          Verdict& verdict) {
  if (busy >= min_busy) return;
  std::string reason =
      "busy " + Percent(busy, min_busy) + " < " + Percent(min_busy, busy) + std::string(over);
  if (steal) reason += " (net of " + Percent(*steal) + " steal)";
  verdict.reasons.push_back(reason);
}

}  // namespace

struct Tracker::State {
  explicit State(const PlannedCpu& cpu, std::size_t max_plot_points) : planned(cpu), plot(max_plot_points) {}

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
    if (sensors.throttle_count) {
      // Rises only: a count that falls (a driver reloaded) starts again from there.
      std::uint64_t& events = throttle_events.emplace(throttle_events.value_or(0));
      if (last_throttle && *sensors.throttle_count > *last_throttle)
        events += *sensors.throttle_count - *last_throttle;
      last_throttle = sensors.throttle_count;
    }
    for (std::size_t at = 0; at < cpu.workers.size(); ++at) {
      const WorkerSample& worker = cpu.workers[at];
      WorkerState& known = Worker(worker, at);
      if (!worker.running) {
        if (!known.ended) ended.push_back({worker.id, at_s, worker.end.value_or("its status is not known")});
        known.ended = true;
        continue;
      }
      ++row.workers_running;
      if (!worker.pinned) {
        row.pinned = false;
        if (!unpinned) {
          unpinned = worker.allowed;
          unpinned_at_s = at_s;
        }
      }
    }
  }

  // The state of `worker`, from its first sight on; `at` is where it most
  // likely is: samples list a CPU's workers in the same order each time, and
  // a search for each of a thousand workers would cost more than reading them.
  WorkerState& Worker(const WorkerSample& worker, std::size_t at) {
    if (at < workers.size() && workers[at].id == worker.id) return workers[at];
    const auto known = std::ranges::find(workers, worker.id, &WorkerState::id);
    if (known != workers.end()) return *known;
    return workers.emplace_back(WorkerState{.id = worker.id, .cpu_seconds = worker.cpu_seconds});
  }

  // The figures of the interval from the last sample to `cpu`, `wall_s` long, folded into the totals.
  void Close(const CpuSample& cpu, double wall_s, bool in_baseline, IntervalFigures& row) {
    double worker_s = 0;
    for (std::size_t at = 0; at < cpu.workers.size(); ++at) {
      const WorkerSample& worker = cpu.workers[at];
      WorkerState& known = Worker(worker, at);
      worker_s += std::max(0.0, worker.cpu_seconds - known.cpu_seconds);
      known.cpu_seconds = worker.cpu_seconds;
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
    row.busy = worker_s / net_s;
    row.cpu_busy = shares.cpu_busy;
    row.steal = shares.steal;
    row.iowait = shares.iowait;
    row.temperature_c = cpu.sensors.temperature_c;
    row.frequency_mhz = cpu.sensors.frequency_mhz;
    row.throttle_count = cpu.sensors.throttle_count;
    if (last_passes && cpu.passes && *cpu.passes >= *last_passes) {
      row.passes_per_s = double(*cpu.passes - *last_passes) / net_s;
      all_rates.Add(*row.passes_per_s);
      (in_baseline ? baseline_rates : later_rates).Add(*row.passes_per_s);
    }
    total.worker_s += worker_s;
    total.net_s += net_s;
    any_interval = true;

    const std::int64_t bucket = std::llround(row.t_s * 1000) / kBucketMs;
    if (last_minute.empty() || last_minute.back().index != bucket) last_minute.push_back({.index = bucket});
    last_minute.back().Add({.worker_s = worker_s, .net_s = net_s, .steal_s = stolen_s, .wall_s = wall_s});
    while (last_minute.front().index <= bucket - kMinuteMs / kBucketMs) last_minute.pop_front();

    plot.Add({.t_s = row.t_s,
              .span_s = wall_s,
              .busy = row.busy,
              .passes_per_s = row.passes_per_s,
              .temperature_c = row.temperature_c});
  }

  CpuSummary Summary() const {
    CpuSummary summary;
    summary.cpu = planned.cpu;
    summary.workers = planned.workers;
    if (any_interval) summary.busy = total.worker_s / total.net_s;
    summary.steal = steal.Value();
    summary.iowait = iowait.Value();
    if (const auto p50 = all_rates.Quantile(0.5)) {
      summary.rate =
          Quantiles{.p5 = *all_rates.Quantile(0.05), .p50 = *p50, .p95 = *all_rates.Quantile(0.95)};
    }
    summary.baseline_rate = baseline_rates.Quantile(0.5);
    summary.later_rate = later_rates.Quantile(0.5);
    summary.baseline_intervals = baseline_rates.Count();
    summary.later_intervals = later_rates.Count();
    summary.hottest_c = hottest_c;
    summary.hottest_from = hottest_from;
    summary.lowest_mhz = lowest_mhz;
    summary.throttle_events = throttle_events;
    summary.ended = ended;
    summary.unpinned = unpinned;
    summary.unpinned_at_s = unpinned_at_s;
    if (seen && last_ms >= kMinuteMs) {
      Bucket minute;
      for (const Bucket& bucket : last_minute) minute.Add(bucket);
      if (minute.net_s > 0) {
        summary.last_minute_busy = minute.worker_s / minute.net_s;
        if (summary.steal) summary.last_minute_steal = minute.steal_s / minute.wall_s;
      }
    }
    return summary;
  }

  std::size_t Held() const {
    return all_rates.Held() + baseline_rates.Held() + later_rates.Held() + plot.Points().size() +
           workers.size() + ended.size() + last_minute.size();
  }

  PlannedCpu planned;
  // The last sample, which the next interval starts from.
  bool seen = false;
  std::int64_t last_ms = 0;
  std::optional<platform::ProcessorTimes> last_times;
  std::optional<std::uint64_t> last_passes;
  std::optional<std::uint64_t> last_throttle;
  std::vector<WorkerState> workers;

  // The intervals' totals.
  Bucket total;
  bool any_interval = false;
  ShareOfTime steal, iowait;
  RateHistogram all_rates, baseline_rates, later_rates;
  std::deque<Bucket> last_minute;
  Plot plot;

  // The instants' extremes and events.
  std::optional<double> hottest_c;
  std::optional<std::string> hottest_from;
  std::optional<double> lowest_mhz;
  std::optional<std::uint64_t> throttle_events;
  std::vector<WorkerEnd> ended;
  std::optional<std::string> unpinned;
  double unpinned_at_s = 0;
};

Tracker::Tracker(const Plan& plan, std::int64_t baseline_ms, std::size_t max_plot_points)
    : baseline_ms_(baseline_ms), max_plot_points_(std::max<std::size_t>(2, max_plot_points)) {
  for (const PlannedCpu& cpu : plan.cpus) states_.emplace_back(cpu, max_plot_points_);
}

Tracker::~Tracker() = default;
Tracker::Tracker(Tracker&&) noexcept = default;
Tracker& Tracker::operator=(Tracker&&) noexcept = default;

std::vector<IntervalFigures> Tracker::Add(const Sample& sample) {
  std::vector<IntervalFigures> figures;
  for (const CpuSample& cpu : sample.cpus) {
    const auto state = std::ranges::find(states_, cpu.cpu, [](const State& s) { return s.planned.cpu; });
    if (state == states_.end()) continue;
    IntervalFigures row;
    row.cpu = cpu.cpu;
    row.t_s = double(sample.elapsed_ms) / 1000;
    state->See(cpu, row.t_s, row);
    // The first sample opens the first interval; one not later than the last closes none.
    if (state->seen && sample.elapsed_ms <= state->last_ms) continue;
    if (state->seen) {
      state->Close(cpu, double(sample.elapsed_ms - state->last_ms) / 1000, sample.elapsed_ms <= baseline_ms_,
                   row);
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

Verdict Judge(const CpuSummary& summary, const Thresholds& thresholds) {
  Verdict verdict;
  Lasting(summary, verdict);
  if (summary.busy) {
    Busy(*summary.busy, summary.steal, thresholds.min_busy, "", verdict);
  } else {
    verdict.reasons.emplace_back("busy not measured: no interval ended");
  }
  // Without a work count (no pass page) the rate is not judged, nor where the
  // baseline or the rest is too short for its median to stand for it: a few
  // seconds' rates vary by a tenth on an idle VM.
  if (summary.baseline_rate && summary.later_rate && *summary.baseline_rate > 0 &&
      summary.baseline_intervals >= kMinRateIntervals && summary.later_intervals >= kMinRateIntervals) {
    const double drop = 1 - *summary.later_rate / *summary.baseline_rate;
    if (drop > thresholds.max_rate_drop) {
      verdict.reasons.push_back("work rate fell " + Percent(drop, thresholds.max_rate_drop) +
                                " below its baseline (" + Rate(*summary.baseline_rate) + " → " +
                                Rate(*summary.later_rate) + " passes/s; at most " +
                                Percent(thresholds.max_rate_drop, drop) + ")");
    }
  }
  verdict.pass = verdict.reasons.empty();
  return verdict;
}

Verdict JudgeSoFar(const CpuSummary& summary, const Thresholds& thresholds) {
  Verdict verdict;
  Lasting(summary, verdict);
  if (summary.last_minute_busy) {
    Busy(*summary.last_minute_busy, summary.last_minute_steal, thresholds.min_busy, " over the last minute",
         verdict);
  }
  verdict.pass = verdict.reasons.empty();
  return verdict;
}

}  // namespace soak

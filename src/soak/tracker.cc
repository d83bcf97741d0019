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

// What a plot point averages, kept beside it so that merged points weigh right.
struct PlotSums {
  std::int64_t intervals = 0;
  Mean busy, rate, temperature;
};

// The last minute's time, in buckets of kBucketMs.
struct Bucket {
  std::int64_t index = 0;
  double worker_s = 0, net_s = 0, steal_s = 0, wall_s = 0;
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
  PlannedCpu planned;
  bool seen = false;
  std::int64_t last_ms = 0;
  std::optional<platform::ProcessorTimes> last_times;
  std::optional<std::uint64_t> last_passes;
  std::optional<std::uint64_t> last_throttle;
  std::vector<WorkerState> workers;

  double worker_s = 0, net_s = 0;  // Σ of the intervals
  bool any_interval = false;
  double steal_s = 0, steal_total_s = 0;  // from the processor's times, where it tells them
  double iowait_s = 0, iowait_total_s = 0;
  RateHistogram all_rates, baseline_rates, later_rates;
  std::deque<Bucket> last_minute;

  std::optional<double> hottest_c;
  std::optional<std::string> hottest_from;
  std::optional<double> lowest_mhz;
  std::optional<std::uint64_t> throttle_events;
  std::vector<WorkerEnd> ended;
  std::optional<std::string> unpinned;
  double unpinned_at_s = 0;

  std::vector<PlotPoint> plot;
  std::vector<PlotSums> plot_sums;
  std::int64_t intervals_per_point = 1;
};

Tracker::Tracker(const Plan& plan, std::int64_t baseline_ms, std::size_t max_plot_points)
    : baseline_ms_(baseline_ms), max_plot_points_(std::max<std::size_t>(2, max_plot_points)) {
  states_.resize(plan.cpus.size());
  for (std::size_t i = 0; i < plan.cpus.size(); ++i) states_[i].planned = plan.cpus[i];
}

Tracker::~Tracker() = default;
Tracker::Tracker(Tracker&&) noexcept = default;
Tracker& Tracker::operator=(Tracker&&) noexcept = default;

namespace {

void AddPlotPoint(std::vector<PlotPoint>& plot, std::vector<PlotSums>& sums, std::int64_t& per_point,
                  std::size_t max_points, const PlotPoint& point) {
  const auto settle = [](PlotPoint& shown, const PlotSums& sum) {
    shown.busy = sum.busy.Value();
    shown.passes_per_s = sum.rate.Value();
    shown.temperature_c = sum.temperature.Value();
  };
  PlotSums added;
  added.intervals = 1;
  added.busy.Add(point.busy);
  added.rate.Add(point.passes_per_s);
  added.temperature.Add(point.temperature_c);
  if (!plot.empty() && sums.back().intervals < per_point) {
    PlotSums& sum = sums.back();
    sum.intervals += 1;
    sum.busy.Add(added.busy);
    sum.rate.Add(added.rate);
    sum.temperature.Add(added.temperature);
    plot.back().t_s = point.t_s;
    plot.back().span_s += point.span_s;
    settle(plot.back(), sum);
    return;
  }
  if (plot.size() == max_points) {
    // Full: adjacent pairs become one point each.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < plot.size(); i += 2, ++kept) {
      plot[kept] = plot[i];
      sums[kept] = sums[i];
      if (i + 1 < plot.size()) {
        sums[kept].intervals += sums[i + 1].intervals;
        sums[kept].busy.Add(sums[i + 1].busy);
        sums[kept].rate.Add(sums[i + 1].rate);
        sums[kept].temperature.Add(sums[i + 1].temperature);
        plot[kept].t_s = plot[i + 1].t_s;
        plot[kept].span_s += plot[i + 1].span_s;
        settle(plot[kept], sums[kept]);
      }
    }
    plot.resize(kept);
    sums.resize(kept);
    per_point *= 2;
  }
  plot.push_back(point);
  sums.push_back(added);
}

}  // namespace

std::vector<IntervalFigures> Tracker::Add(const Sample& sample) {
  std::vector<IntervalFigures> figures;
  for (const CpuSample& cpu : sample.cpus) {
    const auto found =
        std::ranges::find_if(states_, [&cpu](const State& state) { return state.planned.cpu == cpu.cpu; });
    if (found == states_.end()) continue;
    State& state = *found;
    const double at_s = double(sample.elapsed_ms) / 1000;

    // What this instant shows, interval or not.
    const platform::CpuSensors& sensors = cpu.sensors;
    if (sensors.temperature_c && (!state.hottest_c || *sensors.temperature_c > *state.hottest_c)) {
      state.hottest_c = sensors.temperature_c;
      state.hottest_from = sensors.temperature_from;
    }
    if (sensors.frequency_mhz && (!state.lowest_mhz || *sensors.frequency_mhz < *state.lowest_mhz)) {
      state.lowest_mhz = sensors.frequency_mhz;
    }
    if (sensors.throttle_count) {
      // Rises only: a count that falls (a driver reloaded) starts again from there.
      std::uint64_t& events = state.throttle_events.emplace(state.throttle_events.value_or(0));
      if (state.last_throttle && *sensors.throttle_count > *state.last_throttle) {
        events += *sensors.throttle_count - *state.last_throttle;
      }
      state.last_throttle = sensors.throttle_count;
    }
    std::int32_t running = 0;
    bool pinned = true;
    for (const WorkerSample& worker : cpu.workers) {
      auto known = std::ranges::find(state.workers, worker.id, &WorkerState::id);
      if (known == state.workers.end()) {
        state.workers.push_back({.id = worker.id, .cpu_seconds = worker.cpu_seconds});
        known = state.workers.end() - 1;
      }
      if (!worker.running) {
        if (!known->ended) {
          known->ended = true;
          state.ended.push_back(
              {.id = worker.id, .at_s = at_s, .how = worker.end.value_or("ended (how unknown)")});
        }
        continue;
      }
      ++running;
      if (!worker.pinned) {
        pinned = false;
        if (!state.unpinned) {
          state.unpinned = worker.allowed;
          state.unpinned_at_s = at_s;
        }
      }
    }

    if (!state.seen || sample.elapsed_ms <= state.last_ms) {
      // The first sample opens the first interval; one not later than the last closes none.
      if (!state.seen) {
        state.seen = true;
        state.last_ms = sample.elapsed_ms;
        state.last_times = cpu.times;
        state.last_passes = cpu.passes;
      }
      continue;
    }

    const double wall_s = double(sample.elapsed_ms - state.last_ms) / 1000;
    double worker_s = 0;
    for (const WorkerSample& worker : cpu.workers) {
      auto known = std::ranges::find(state.workers, worker.id, &WorkerState::id);
      worker_s += std::max(0.0, worker.cpu_seconds - known->cpu_seconds);
      known->cpu_seconds = worker.cpu_seconds;
    }
    TimeShares shares;
    if (state.last_times && cpu.times) {
      shares = Shares(*state.last_times, *cpu.times);
      const double total = cpu.times->total_s - state.last_times->total_s;
      if (shares.steal) {
        state.steal_s += *shares.steal * total;
        state.steal_total_s += total;
      }
      if (shares.iowait) {
        state.iowait_s += *shares.iowait * total;
        state.iowait_total_s += total;
      }
    }
    const double stolen_s = std::min(shares.steal.value_or(0), kMaxStealShare) * wall_s;
    const double net_s = wall_s - stolen_s;

    IntervalFigures row;
    row.cpu = cpu.cpu;
    row.t_s = at_s;
    row.busy = worker_s / net_s;
    row.cpu_busy = shares.cpu_busy;
    row.steal = shares.steal;
    row.iowait = shares.iowait;
    row.temperature_c = sensors.temperature_c;
    row.frequency_mhz = sensors.frequency_mhz;
    row.throttle_count = sensors.throttle_count;
    row.workers_running = running;
    row.pinned = pinned;
    if (state.last_passes && cpu.passes && *cpu.passes >= *state.last_passes) {
      row.passes_per_s = double(*cpu.passes - *state.last_passes) / net_s;
      state.all_rates.Add(*row.passes_per_s);
      (sample.elapsed_ms <= baseline_ms_ ? state.baseline_rates : state.later_rates).Add(*row.passes_per_s);
    }
    state.worker_s += worker_s;
    state.net_s += net_s;
    state.any_interval = true;

    const std::int64_t bucket = sample.elapsed_ms / kBucketMs;
    if (state.last_minute.empty() || state.last_minute.back().index != bucket) {
      state.last_minute.push_back({.index = bucket});
    }
    Bucket& now = state.last_minute.back();
    now.worker_s += worker_s;
    now.net_s += net_s;
    now.steal_s += stolen_s;
    now.wall_s += wall_s;
    while (state.last_minute.front().index <= bucket - kMinuteMs / kBucketMs) state.last_minute.pop_front();

    AddPlotPoint(state.plot, state.plot_sums, state.intervals_per_point, max_plot_points_,
                 {.t_s = at_s,
                  .span_s = wall_s,
                  .busy = row.busy,
                  .passes_per_s = row.passes_per_s,
                  .temperature_c = row.temperature_c});
    figures.push_back(row);

    state.last_ms = sample.elapsed_ms;
    state.last_times = cpu.times;
    state.last_passes = cpu.passes;
  }
  return figures;
}

std::vector<CpuSummary> Tracker::Summaries() const {
  std::vector<CpuSummary> summaries;
  for (const State& state : states_) {
    CpuSummary summary;
    summary.cpu = state.planned.cpu;
    summary.workers = state.planned.workers;
    summary.hottest_c = state.hottest_c;
    summary.hottest_from = state.hottest_from;
    summary.lowest_mhz = state.lowest_mhz;
    summary.throttle_events = state.throttle_events;
    summary.ended = state.ended;
    summary.unpinned = state.unpinned;
    summary.unpinned_at_s = state.unpinned_at_s;
    if (state.any_interval) summary.busy = state.worker_s / state.net_s;
    if (state.steal_total_s > 0) summary.steal = state.steal_s / state.steal_total_s;
    if (state.iowait_total_s > 0) summary.iowait = state.iowait_s / state.iowait_total_s;
    if (const auto p50 = state.all_rates.Quantile(0.5)) {
      summary.rate = Quantiles{
          .p5 = *state.all_rates.Quantile(0.05), .p50 = *p50, .p95 = *state.all_rates.Quantile(0.95)};
    }
    summary.baseline_rate = state.baseline_rates.Quantile(0.5);
    summary.later_rate = state.later_rates.Quantile(0.5);
    if (state.seen && state.last_ms >= kMinuteMs) {
      Bucket minute;
      for (const Bucket& bucket : state.last_minute) {
        minute.worker_s += bucket.worker_s;
        minute.net_s += bucket.net_s;
        minute.steal_s += bucket.steal_s;
        minute.wall_s += bucket.wall_s;
      }
      if (minute.net_s > 0) {
        summary.last_minute_busy = minute.worker_s / minute.net_s;
        if (summary.steal) summary.last_minute_steal = minute.steal_s / minute.wall_s;
      }
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

const std::vector<PlotPoint>& Tracker::PlotSeries(std::size_t position) const {
  return states_.at(position).plot;
}

std::size_t Tracker::HeldValues() const {
  std::size_t held = 0;
  for (const State& state : states_) {
    held += state.all_rates.Held() + state.baseline_rates.Held() + state.later_rates.Held() +
            state.plot.size() + state.workers.size() + state.ended.size() + state.last_minute.size();
  }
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
  // Without a work count (no pass page) the rate is not judged.
  if (summary.baseline_rate && summary.later_rate && *summary.baseline_rate > 0) {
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

#pragma once

// Processors simulated interval by interval, folded into a real tracker.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soak/rules/tracker.h"

namespace soak_test {

using soak::CpuSample;
using soak::CpuSummary;
using soak::Tracker;

// What one interval of a synthetic processor does.
struct Load {
  double busy = 1.0;                 // the worker's CPU time per second of wall not stolen
  double steal = 0;                  // the share of wall stolen
  std::optional<double> rate = 1e6;  // passes per second of wall not stolen; nothing: no pass page
  bool times = true;                 // false: the processor's times are not read
  double others = 0;                 // the share of wall not stolen that other tasks ran
  std::optional<double> waited =
      std::nullopt;      // the worker's wait for its processor, per second not stolen; nothing: not read
  bool stopped = false;  // the worker is stopped (SIGSTOP) at the interval's end
  double quota = 0;      // the share of wall not stolen that a CPU quota throttled the soak's cgroup
  std::optional<double> mhz = std::nullopt;  // cpufreq's reading at the interval's end
};

// A processor with one worker whose readings add up from interval to interval.
class FakeCpu {
 public:
  explicit FakeCpu(std::int32_t cpu) {
    sample_.cpu = cpu;
    soak::WorkerSample worker;
    worker.id = 41 + cpu;
    worker.allowed = std::to_string(cpu);
    sample_.workers.push_back(worker);
    sample_.times = platform::ProcessorTimes{.cpu = cpu, .iowait_s = 0.0, .steal_s = 0.0};
    sample_.passes = 0;
  }

  // The readings after `wall_s` more seconds under `load`.
  CpuSample Next(double wall_s, const Load& load) {
    const double net_s = wall_s * (1 - load.steal);
    platform::ProcessorTimes& times = *sample_.times;
    times.total_s += wall_s;
    *times.steal_s += wall_s - net_s;
    const bool running = sample_.workers[0].running;
    times.idle_s += net_s * (1 - std::min((running ? load.busy : 0) + load.others, 1.0));
    if (running) sample_.workers[0].cpu_seconds += load.busy * net_s;
    if (load.waited) {
      sample_.workers[0].wait_seconds = sample_.workers[0].wait_seconds.value_or(0) + *load.waited * net_s;
    } else {
      sample_.workers[0].wait_seconds.reset();
    }
    sample_.workers[0].stopped = load.stopped;
    if (load.mhz) sample_.sensors.frequency_mhz = load.mhz;
    quota_s_ += load.quota * net_s;
    if (load.rate && sample_.workers[0].running) passes_ += *load.rate * net_s;
    sample_.passes = static_cast<std::uint64_t>(std::llround(passes_));
    CpuSample shown = sample_;
    if (!load.times) shown.times.reset();
    if (!load.rate) shown.passes.reset();
    return shown;
  }

  CpuSample& Readings() { return sample_; }
  // The quota's throttled time so far, as the soak's cgroups tell it.
  double QuotaSeconds() const { return quota_s_; }

 private:
  CpuSample sample_;
  double passes_ = 0;
  double quota_s_ = 0;
};

inline soak::Plan PlanOf(std::int32_t cpus) {
  soak::Plan plan;
  plan.runs = true;
  for (std::int32_t cpu = 0; cpu < cpus; ++cpu) plan.cpus.push_back({.cpu = cpu});
  return plan;
}

// Interval `i` (from 1) of a processor: its load, and anything else it shows then.
using Shape = std::function<void(int i, Load& load, FakeCpu& cpu)>;

struct Simulated {
  Tracker tracker;
  std::vector<soak::IntervalFigures> rows;
};

// `intervals` samples of one processor one second apart, after one at 0 s.
inline Simulated Simulate(int intervals, const Shape& shape, std::int64_t baseline_ms = 6000,
                          std::int64_t window_ms = 30'000, std::size_t max_points = 720) {
  Simulated soak{Tracker(PlanOf(1), baseline_ms, window_ms, max_points), {}};
  FakeCpu cpu(0);
  soak.tracker.Add({.elapsed_ms = 0, .cpus = {cpu.Next(0, {.waited = 0.0})}}, true, 0.0);
  for (int i = 1; i <= intervals; ++i) {
    Load load;
    shape(i, load, cpu);
    auto rows =
        soak.tracker.Add({.elapsed_ms = i * 1000LL, .cpus = {cpu.Next(1.0, load)}}, true, cpu.QuotaSeconds());
    soak.rows.insert(soak.rows.end(), rows.begin(), rows.end());
  }
  return soak;
}

// The worker of `cpu` has ended, as the OS tells.
inline void Ends(FakeCpu& cpu, const std::string& how) {
  soak::WorkerSample& worker = cpu.Readings().workers[0];
  worker.running = false;
  worker.end = how;
}

inline CpuSummary SummaryOf(const Simulated& soak) { return soak.tracker.Summaries().at(0); }

// The middle of the histogram's 1 % bin that `rate` falls in: what its medians report.
inline double BinMiddle(double rate) {
  const double step = std::log(1.01);
  return std::exp((std::floor(std::log(rate) / step) + 0.5) * step);
}

}  // namespace soak_test

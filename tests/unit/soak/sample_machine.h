#pragma once

// A made-up big machine's soak for the heatmaps: two packages of cores with
// two SMT threads each, numbered as Linux does (the second threads after all
// first ones), every processor's plot series with a little noise, and four
// faults: a stall, a rate that falls, a processor slower than its peers, a
// worker killed. Striped, the rows alternate in the second half: a check of
// the picture can tell each row from its neighbours.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "unit/soak/sample_results.h"

namespace soak::samples {

struct MachineSoak {
  std::size_t cpus = 192;
  double hours = 1;
  std::size_t points = 720;  // the plot series' length, as the tracker keeps it
  double dips = 0.02;        // the share of points a little below the rest (still passing)
  // The faulty processors (positions), -1 for none.
  std::int64_t stalled = 37, slowed = 101, behind = 150, killed = 10;
  bool striped = false;  // the second threads of the cores at 60 % busy in the second half
};

// A number from 0 to 1 that looks random, the same for the same arguments.
inline double Noise(std::uint64_t a, std::uint64_t b) {
  std::uint64_t x = a * 0x9E3779B97F4A7C15ULL + b * 0xC2B2AE3D27D4EB4FULL + 1;
  x ^= x >> 31U;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29U;
  return static_cast<double>(x >> 11U) / 9007199254740992.0;
}

inline CpuPlace MachinePlace(std::int32_t cpu, std::int32_t cpus) {
  const std::int32_t cores = std::max(1, cpus / 2);
  const std::int32_t core = cpu % cores;
  const std::int32_t per_package = std::max(1, cores / 2);
  return {.os_cpu = cpu,
          .group = std::nullopt,
          .os_name = "kernel CPU " + std::to_string(cpu),
          .package = core / per_package,
          .core = core % per_package,
          .siblings = {core, core + cores},
          .core_type = std::nullopt};
}

inline SoakResult Machine(const MachineSoak& machine) {
  const double total_s = machine.hours * 3600;
  const double span_s = total_s / static_cast<double>(machine.points);
  const double baseline_s = std::min(300.0, total_s / 10);
  RunInfo info = TenSeconds();
  info.machine.host = "big1";
  info.machine.online_processors = static_cast<std::int32_t>(machine.cpus);
  info.mode_arguments = {"count", "all"};
  info.planned = {false, static_cast<std::int64_t>(total_s * 1000)};
  info.ran_s = total_s;
  info.thresholds.baseline = Duration{false, static_cast<std::int64_t>(baseline_s * 1000)};
  info.last_reading_at = info.started_at + total_s;
  std::vector<CpuSummary> summaries;
  std::vector<CpuPlace> places;
  std::vector<std::vector<PlotPoint>> series;
  for (std::size_t i = 0; i < machine.cpus; ++i) {
    const auto cpu = static_cast<std::int32_t>(i);
    const auto at = static_cast<std::int64_t>(i);
    const double nominal = (at == machine.behind ? 0.6 : 1.0) * 1.2e6;
    CpuSummary s = Held(cpu);
    s.watched_s = total_s;
    s.hottest_c.reset();
    s.baseline_rate = nominal;
    std::vector<PlotPoint> points;
    double busy_sum = 0, later_sum = 0, lowest_busy = 1, lowest_rate = 1e18, busy_at = 0, rate_at = 0;
    std::size_t later = 0;
    for (std::size_t p = 0; p < machine.points; ++p) {
      const double end = span_s * static_cast<double>(p + 1);
      const double share = end / total_s;
      double busy = 0.985 + 0.015 * Noise(i, 2 * p);
      double rate = nominal * (0.96 + 0.05 * Noise(i, 2 * p + 1));
      if (Noise(i + 7, p) < machine.dips) busy = 0.93;
      if (Noise(i + 9, p) < machine.dips) rate = nominal * 0.92;
      if (at == machine.stalled && share > 0.4 && share <= 0.41) busy = 0.2, rate = nominal * 0.2;
      if (at == machine.slowed && share > 0.6) rate = nominal * 0.7;
      if (at == machine.killed && share > 0.7) busy = 0, rate = 0;
      if (machine.striped && i >= machine.cpus / 2 && share > 0.5) busy = 0.6;
      points.push_back({.t_s = end,
                        .span_s = span_s,
                        .busy = busy,
                        .passes_per_s = rate,
                        .temperature_c = std::nullopt,
                        .lowest_busy = busy,
                        .lowest_passes_per_s = rate});
      busy_sum += busy;
      if (busy < lowest_busy) lowest_busy = busy, busy_at = end - span_s;
      if (end > baseline_s) {
        later_sum += rate;
        ++later;
        if (rate < lowest_rate) lowest_rate = rate, rate_at = end - span_s;
      }
    }
    s.busy = busy_sum / static_cast<double>(machine.points);
    s.later_rate = later_sum / static_cast<double>(std::max<std::size_t>(1, later));
    s.rate = Quantiles{lowest_rate, *s.later_rate, nominal};
    s.baseline_intervals = static_cast<std::uint64_t>(baseline_s);
    s.later_intervals = static_cast<std::uint64_t>(total_s - baseline_s);
    s.lowest_busy_window = LowWindow{.start_s = busy_at, .length_s = 30, .value = lowest_busy, .steal = 0.0};
    s.lowest_rate_window = LowWindow{.start_s = rate_at, .length_s = 30, .value = lowest_rate, .steal = 0.0};
    if (at == machine.killed) s.ended = {{4242, total_s * 0.7, "killed by signal 11"}};
    summaries.push_back(s);
    places.push_back(MachinePlace(cpu, static_cast<std::int32_t>(machine.cpus)));
    series.push_back(std::move(points));
  }
  return ResultOf(info, summaries, places, series);
}

}  // namespace soak::samples

#pragma once

// Finished soaks built by hand, for the report's and the plot's tests.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "soak/rules/result.h"

namespace soak::samples {

/// How many times `part` occurs in `text`, without overlaps.
inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

/// The lines of `text`, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// A soak of 10 s on "box1" that ran its time, every source available.
inline RunInfo TenSeconds() {
  RunInfo info;
  info.machine = {"box1", "Example CPU @ 2.40GHz", "Linux 6.1.0-18-amd64", "x86_64", 2};
  info.soak_version = "1.2.3";
  info.program = "/usr/bin/Heatspindle";
  info.mode_arguments = {"cores", "0", "1"};
  info.started_at = 1798416000;  // 2026-12-28T00:00:00Z
  info.planned = {false, 10000};
  info.ran_s = 10;
  info.thresholds.baseline = Duration{false, 5000};
  info.run = {"0123456789abcdef0123456789abcdef", 4242, "1234567", "8a9f4c3e-5d1b-4b7e-9c2a-0f6e1d2c3b4a"};
  info.last_reading_at = info.started_at + info.ran_s;
  return info;
}

/// What a soak before `TenSeconds`' at its report's path left: 2 h 13 min
/// run of a soak that the machine's reset ended (kKilled: it was killed).
inline PreviousRun Previous(PreviousEnd end) {
  return {.end = end,
          .run_id = "fedcba9876543210fedcba9876543210",
          .started_at = 1798400000,  // 2026-12-27T19:33:20Z
          .ran_s = 2 * 3600 + 13 * 60,
          .read = true};
}

/// How `info`'s soak ended, as the verdict needs it.
inline SoakEnd EndOf(const RunInfo& info) {
  SoakEnd end;
  end.forever = info.planned.forever;
  end.cut_short = info.load_ended.has_value() || (info.stopped_by.has_value() && !info.planned.forever);
  end.no_throttle = info.throttle_reason;
  end.no_migrations = info.migrations_reason;
  end.interval_ms = info.interval_ms;
  end.baseline_ms = info.thresholds.baseline ? info.thresholds.baseline->milliseconds : 0;
  end.window_ms = WindowOf(info.thresholds).milliseconds;
  return end;
}

/// `cpus` judged as `info` says the soak went.
inline SoakResult ResultOf(const RunInfo& info, const std::vector<CpuSummary>& cpus,
                           const std::vector<CpuPlace>& places = {},
                           const std::vector<std::vector<PlotPoint>>& series = {}) {
  return MakeResult(info, cpus, places, series, EndOf(info));
}

/// A processor that held: busy 99.1%, 1.23M passes/s, every sensor read,
/// its work checked with no wrong result.
inline CpuSummary Held(std::int32_t cpu) {
  CpuSummary s;
  s.cpu = cpu;
  s.workers = 1;
  s.watched_s = 10;
  s.busy = 0.991;
  s.steal = 0.002;
  s.iowait = 0.0;
  s.rate = Quantiles{1.2e6, 1.234e6, 1.25e6};
  s.baseline_rate = 1.235e6;
  s.later_rate = 1.233e6;
  s.baseline_intervals = 5;
  s.later_intervals = 5;
  s.hottest_c = 61.0;
  s.hottest_from = "coretemp Core " + std::to_string(cpu);
  s.lowest_mhz = 2400;
  s.throttle_events = 0;
  s.checks.emplace().checks = 12000;
  return s;
}

/// A processor that held but computed wrong: 3 wrong results, the first a
/// known answer of 1.5 that came back a bit above, seen at 12 s.
inline CpuSummary ComputedWrong(std::int32_t cpu) {
  CpuSummary s = Held(cpu);
  CheckFigures& checks = *s.checks;
  checks.mismatches = 3;
  checks.first_at_s = 12;
  checks.first_kind = pass_page::CheckKind::kKnownAnswer;
  checks.first_check = 11000;
  checks.first_expected = 0x3ff8000000000000;
  checks.first_got = 0x3ff8000000000001;
  return s;
}

/// A processor whose worker was killed at 4 s, nothing read from its sensors.
inline CpuSummary Killed(std::int32_t cpu) {
  CpuSummary s;
  s.cpu = cpu;
  s.workers = 1;
  s.watched_s = 10;
  s.busy = 0.4;
  s.rate = Quantiles{0, 5.1e5, 1.1e6};
  s.baseline_rate = 1.1e6;
  s.later_rate = 0;
  s.baseline_intervals = 5;
  s.later_intervals = 5;
  s.ended = {{4242, 4.0, "killed by signal 9"}};
  s.checks.emplace().checks = 4000;
  return s;
}

/// `n` processors, 0 to n-1, of which the odd ones were killed.
inline std::vector<CpuSummary> Many(std::size_t n) {
  std::vector<CpuSummary> results;
  for (std::size_t i = 0; i < n; ++i) {
    const auto cpu = static_cast<std::int32_t>(i);
    results.push_back(i % 2 == 1 ? Killed(cpu) : Held(cpu));
  }
  return results;
}

/// A series of `points` points every second; a killed processor's work stops at 4 s.
inline std::vector<PlotPoint> Series(const CpuSummary& cpu, std::size_t points, bool temperature) {
  std::vector<PlotPoint> series;
  for (std::size_t i = 1; i <= points; ++i) {
    const double t = static_cast<double>(i);
    const bool working = cpu.ended.empty() || t <= 4;
    PlotPoint point;
    point.t_s = t;
    point.busy = working ? 0.99 : 0.0;
    point.passes_per_s = working ? 1.2e6 + 1e4 * static_cast<double>(i % 5) : 0.0;
    point.lowest_busy = point.busy;
    point.lowest_passes_per_s = point.passes_per_s;
    if (temperature) point.temperature_c = 55.0 + static_cast<double>(i % 7);
    series.push_back(point);
  }
  return series;
}

}  // namespace soak::samples

#include "soak/rules/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <tuple>

#include "unit/soak/fake_soak.h"

namespace {

using namespace soak_test;  // NOLINT(google-build-using-namespace): the fakes are this test's vocabulary
using soak::CpuSample;
using soak::CpuSummary;
using soak::Tracker;

TEST(Tracker, StealIsTakenOffTheWallTime) {
  const CpuSummary summary = SummaryOf(Simulate(20, [](int, Load& load, FakeCpu&) { load.steal = 0.3; }));
  EXPECT_NEAR(*summary.busy, 1.0, 1e-9);
  EXPECT_NEAR(*summary.steal, 0.3, 1e-9);
  EXPECT_NEAR(summary.rate->p50, 1e6, 1e4);  // per second not stolen
}

TEST(Tracker, MissingReadingsStayMissing) {
  const Simulated soak = Simulate(10, [](int, Load& load, FakeCpu&) {
    load.rate.reset();
    load.times = false;
  });
  const CpuSummary summary = SummaryOf(soak);
  EXPECT_TRUE(summary.busy);
  EXPECT_FALSE(summary.steal || summary.iowait || summary.rate || summary.baseline_rate ||
               summary.later_rate || summary.hottest_c || summary.hottest_from || summary.lowest_mhz ||
               summary.throttle_events || summary.unpinned);
  ASSERT_EQ(soak.rows.size(), 10U);
  for (const auto& row : soak.rows) {
    EXPECT_FALSE(row.cpu_busy || row.steal || row.iowait || row.passes_per_s || row.temperature_c ||
                 row.frequency_mhz || row.throttle_count);
  }
  EXPECT_FALSE(soak.tracker.PlotSeries(0).back().passes_per_s ||
               soak.tracker.PlotSeries(0).back().temperature_c);
}

TEST(Tracker, SensorExtremes) {
  const Simulated soak = Simulate(10, [](int i, Load&, FakeCpu& cpu) {
    platform::CpuSensors& sensors = cpu.Readings().sensors;
    sensors.temperature_c = i == 4 ? 91.5 : 60.0 + i;
    sensors.temperature_from = i == 4 ? "coretemp Core 0" : "thermal_zone0 x86_pkg_temp";
    sensors.frequency_mhz = i == 7 ? 800 : 3000;
  });
  const CpuSummary summary = SummaryOf(soak);
  EXPECT_EQ(summary.hottest_c, 91.5);
  EXPECT_EQ(summary.hottest_from, "coretemp Core 0");
  EXPECT_EQ(summary.lowest_mhz, 800);
  EXPECT_EQ(soak.rows[3].temperature_c, 91.5);
}

// Spread rates: the histogram's quantiles lie within a bin (1 %) of the exact
// ones; the baseline's and the later rate are the passes over the time.
TEST(Tracker, QuantilesWithinABin) {
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(seed >> 11) / double(1ULL << 53);
  };
  std::vector<double> rates(1000);
  for (double& rate : rates) rate = 2e5 * std::exp(3 * next());
  const Simulated soak = Simulate(
      1000, [&](int i, Load& load, FakeCpu&) { load.rate = rates[i - 1]; }, 100'000);

  std::vector<double> all;
  double baseline_sum = 0, later_sum = 0;
  for (const auto& row : soak.rows) {
    all.push_back(*row.passes_per_s);
    (row.t_s <= 100 ? baseline_sum : later_sum) += *row.passes_per_s;
  }
  const auto exact = [](std::vector<double> values, double q) {
    std::ranges::sort(values);
    const auto rank =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(q * double(values.size()))));
    return values[rank - 1];
  };
  const CpuSummary summary = SummaryOf(soak);
  const auto expect_near = [](double found, double exact_value) {
    EXPECT_LE(std::abs(std::log(found / exact_value)), std::log(1.01)) << found << " vs " << exact_value;
  };
  expect_near(summary.rate->p5, exact(all, 0.05));
  expect_near(summary.rate->p50, exact(all, 0.50));
  expect_near(summary.rate->p95, exact(all, 0.95));
  EXPECT_NEAR(*summary.baseline_rate, baseline_sum / 100, 1);  // each interval 1 s long
  EXPECT_NEAR(*summary.later_rate, later_sum / 900, 1);
  EXPECT_LT(summary.rate->p5, summary.rate->p50);
  EXPECT_LT(summary.rate->p50, summary.rate->p95);
}

TEST(Tracker, PlotThinningKeepsItsBoundAndTimeSpan) {
  for (const std::size_t max_points : {2U, 7U, 16U, 720U}) {
    SCOPED_TRACE(max_points);
    Tracker tracker(PlanOf(1), 6000, 30000, max_points);
    FakeCpu cpu(0);
    tracker.Add({.elapsed_ms = 5000, .cpus = {cpu.Next(0, {})}});
    double busy_time = 0;
    for (int i = 1; i <= 1001; ++i) {
      const Load load{.busy = i % 2 == 0 ? 1.0 : 0.5};
      busy_time += load.busy;
      tracker.Add({.elapsed_ms = 5000 + i * 1000LL, .cpus = {cpu.Next(1.0, load)}});
      ASSERT_LE(tracker.PlotSeries(0).size(), max_points);
    }
    const auto& plot = tracker.PlotSeries(0);
    EXPECT_GE(plot.size(), std::min<std::size_t>(max_points / 2, 1001));
    EXPECT_DOUBLE_EQ(plot.front().t_s - plot.front().span_s, 5.0);
    EXPECT_DOUBLE_EQ(plot.back().t_s, 1006.0);
    double span = 0, weighted = 0;
    for (std::size_t i = 0; i < plot.size(); ++i) {
      span += plot[i].span_s;
      weighted += *plot[i].busy * plot[i].span_s;
      if (i > 0) {
        EXPECT_DOUBLE_EQ(plot[i].t_s - plot[i].span_s, plot[i - 1].t_s);
      }
    }
    EXPECT_DOUBLE_EQ(span, 1001.0);
    EXPECT_NEAR(weighted, busy_time, 1e-6);
  }
}

// A day of 1 s samples: what it holds grows no more once the rates' pattern
// (10 min long) has been seen and the plot has filled.
TEST(Tracker, ADayKeepsItsMemoryBounded) {
  constexpr int kDay = 24 * 3600;
  std::size_t most_in_two_hours = 0;
  Tracker tracker(PlanOf(2), 300'000, 30'000);
  FakeCpu cpu0(0), cpu1(1);
  tracker.Add({.elapsed_ms = 0, .cpus = {cpu0.Next(0, {}), cpu1.Next(0, {})}});
  for (int i = 1; i <= kDay; ++i) {
    const Load load{.rate = 1e6 * (1 + 0.3 * std::sin(2 * std::numbers::pi * (i % 600) / 600))};
    tracker.Add({.elapsed_ms = i * 1000LL, .cpus = {cpu0.Next(1.0, load), cpu1.Next(1.0, load)}});
    if (i <= 2 * 3600) {
      most_in_two_hours = std::max(most_in_two_hours, tracker.HeldValues());
    } else {
      ASSERT_LE(tracker.HeldValues(), most_in_two_hours) << "at " << i << " s";
    }
  }
  EXPECT_LE(tracker.PlotSeries(0).size(), 720U);
  EXPECT_LE(tracker.PlotSeries(1).size(), 720U);
  EXPECT_DOUBLE_EQ(tracker.PlotSeries(1).back().t_s, kDay);
}

// A repeated index: one processor with two workers, whose CPU times add up.
TEST(Tracker, WorkersOfOneProcessorAddUp) {
  for (const int ends_at : {-1, 5}) {  // -1: neither ends
    SCOPED_TRACE(ends_at);
    soak::Plan plan;
    plan.cpus.push_back({.cpu = 2, .workers = 2});
    Tracker tracker(plan, 2000, 30000);
    CpuSample cpu;
    cpu.cpu = 2;
    cpu.workers.resize(2);
    cpu.workers[0].id = 7;
    cpu.workers[1].id = 8;
    for (int i = 0; i <= 10; ++i) {
      for (auto& worker : cpu.workers) {
        if (i > 0 && worker.running) worker.cpu_seconds += 0.5;
      }
      if (i == ends_at) cpu.workers[1].running = false;
      tracker.Add({.elapsed_ms = i * 1000LL, .cpus = {cpu}});
    }
    const CpuSummary summary = tracker.Summaries().at(0);
    EXPECT_EQ(summary.workers, 2);
    ASSERT_TRUE(summary.busy);
    EXPECT_DOUBLE_EQ(*summary.busy, ends_at < 0 ? 1.0 : 0.75);
    EXPECT_EQ(summary.ended.size(), ends_at < 0 ? 0U : 1U);
  }
}

}  // namespace

namespace {

// The lowest whole window: a stall anywhere shows in full, however long the soak.
TEST(Tracker, LowestWindows) {
  struct Case {
    std::string name;
    int intervals;
    Shape shape;
    std::optional<double> busy, busy_start;  // the lowest busy window; nothing: no whole window
    std::optional<double> rate, rate_start;  // the lowest rate window after the baseline
  };
  const auto stall = [](int from, int to, double busy) {
    return [=](int i, Load& load, FakeCpu&) {
      if (i > from && i <= to) load.busy = busy, load.rate = 1e6 * busy;
    };
  };
  const std::vector<Case> cases = {
      {"steady", 120, [](int, Load&, FakeCpu&) {}, 1.0, 0.0, 1e6, 6.0},
      {"shorter than a window", 20, [](int, Load&, FakeCpu&) {}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"a 10 s stall of an hour", 3600, stall(1800, 1810, 0.0), 20.0 / 30, 1780.0, 1e6 * 20 / 30, 1780.0},
      {"a 10 s half share", 600, stall(300, 310, 0.5), 25.0 / 30, 280.0, 1e6 * 25 / 30, 280.0},
      {"a slow baseline is no window of the rest", 120, stall(0, 6, 0.5), 27.0 / 30, 0.0, 1e6, 6.0},
      // Sums kept by adding and taking away odd shares come back to no work as 0, not a hair below.
      {"a stop after uneven work", 100,
       [](int i, Load& load, FakeCpu&) { load.busy = i <= 60 ? 0.1 * (i % 7) + 0.03 : 0.0; }, 0.0, 60.0, 1e6,
       6.0},
      {"no pass page", 60, [](int, Load& load, FakeCpu&) { load.rate.reset(); }, 1.0, 0.0, std::nullopt,
       std::nullopt},
      {"CPU time read past the interval counts as the whole", 60,
       [](int, Load& load, FakeCpu&) { load.busy = 1.05; }, 1.0, 0.0, 1e6, 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuSummary summary = SummaryOf(Simulate(c.intervals, c.shape));
    ASSERT_EQ(summary.lowest_busy_window.has_value(), c.busy.has_value());
    if (c.busy) {
      EXPECT_NEAR(summary.lowest_busy_window->value, *c.busy, 1e-9);
      EXPECT_GE(summary.lowest_busy_window->value, 0.0);
      EXPECT_DOUBLE_EQ(summary.lowest_busy_window->start_s, *c.busy_start);
      EXPECT_DOUBLE_EQ(summary.lowest_busy_window->length_s, 30);
    }
    ASSERT_EQ(summary.lowest_rate_window.has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_NEAR(summary.lowest_rate_window->value, *c.rate, 1);
      EXPECT_DOUBLE_EQ(summary.lowest_rate_window->start_s, *c.rate_start);
    }
    EXPECT_LE(summary.busy.value_or(0), 1.0);
  }
}

// The kernel's migration count: a rise after the first reading is a move,
// with the readings it lies between.
TEST(Tracker, Migrations) {
  const auto reads = [](std::function<std::optional<std::uint64_t>(int)> count) {
    return [count](int i, Load&, FakeCpu& cpu) { cpu.Readings().workers[0].migrations = count(i); };
  };
  struct Case {
    std::string name;
    Shape shape;
    std::optional<std::uint64_t> migrations;
    double after_s = 0, by_s = 0;
  };
  const std::vector<Case> cases = {
      {"never read", [](int, Load&, FakeCpu&) {}, std::nullopt},
      {"its own pinning before the first reading", reads([](int) { return 1; }), 0},
      {"moved between two readings five apart", reads([](int i) -> std::optional<std::uint64_t> {
         if (i % 5 != 0) return std::nullopt;
         return i < 25 ? 1 : 4;
       }),
       3, 20, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuSummary summary = SummaryOf(Simulate(40, c.shape));
    EXPECT_EQ(summary.migrations, c.migrations);
    if (c.migrations && *c.migrations > 0) {
      EXPECT_DOUBLE_EQ(summary.migrated_after_s, c.after_s);
      EXPECT_DOUBLE_EQ(summary.migrated_by_s, c.by_s);
    }
  }
}

}  // namespace

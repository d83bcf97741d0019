/*
 * Feeds synthetic processors to a Tracker and checks its rows, summaries, plot points and the
 * verdicts drawn from them. A Shape alters the load or the raw readings of a FakeCpu before each
 * interval, and Simulate hands the resulting running totals to the Tracker one second apart. The
 * figures come from differences between samples, so a first sample is needed that ends no
 * interval. Judge weighs the whole soak and JudgeSoFar its recent state; their reasons are
 * compared as exact text. Tests that need more processors, more workers or another start time
 * drive a Tracker themselves.
 */
#include "soak/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <tuple>

namespace {

using soak::CpuSample;
using soak::CpuSummary;
using soak::Tracker;

// What one interval of a synthetic processor does.
struct Load {
  double busy = 1.0;                 // the worker's CPU time per second of wall not stolen
  double steal = 0;                  // the share of wall stolen
  std::optional<double> rate = 1e6;  // passes per second of wall not stolen; nothing: no pass page
  bool times = true;                 // false: the processor's times are not read
};

// A processor with one worker whose readings add up from interval to interval.
class FakeCpu {
 public:
  // The id 41 + cpu is why the expected reasons speak of worker 41. Steal starts at 0.0 rather
  // than unset because Next() adds to it without a check.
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
    // With 1 s of wall and 0.3 stolen, 0.7 s is left: a load of 1.0 adds 0.7 s to the worker, 0.3
    // s to steal and nothing to idle.
    const double net_s = wall_s * (1 - load.steal);
    platform::ProcessorTimes& times = *sample_.times;
    times.total_s += wall_s;
    *times.steal_s += wall_s - net_s;
    // The cap keeps idle time from running backwards when a load above 1 is asked for.
    times.idle_s += net_s * (1 - std::min(load.busy, 1.0));
    if (sample_.workers[0].running) sample_.workers[0].cpu_seconds += load.busy * net_s;
    // Passes add up as a double and are rounded only for the sample, so fractions of a pass are
    // not lost from interval to interval.
    if (load.rate && sample_.workers[0].running) passes_ += *load.rate * net_s;
    sample_.passes = static_cast<std::uint64_t>(std::llround(passes_));
    // Missing readings are taken out of a copy: the totals in `sample_` must live on, as the next
    // interval adds to them.
    CpuSample shown = sample_;
    if (!load.times) shown.times.reset();
    if (!load.rate) shown.passes.reset();
    return shown;
  }

  // What is changed here shows in the next sample and stays in those after it, so a Shape can end
  // a worker by acting in a single interval.
  CpuSample& Readings() { return sample_; }

 private:
  CpuSample sample_;
  double passes_ = 0;
};

soak::Plan PlanOf(std::int32_t cpus) {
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
Simulated Simulate(int intervals, const Shape& shape, std::int64_t baseline_ms = 6000,
                   std::size_t max_points = 720) {
  Simulated soak{Tracker(PlanOf(1), baseline_ms, max_points), {}};
  FakeCpu cpu(0);
  // The starting point at 0 s. The Shape has not run yet, so sensors are still unread here and a
  // throttle count first shows at 1 s.
  soak.tracker.Add({.elapsed_ms = 0, .cpus = {cpu.Next(0, {})}});
  for (int i = 1; i <= intervals; ++i) {
    Load load;
    // Must run before Next(), so that what happens in interval `i` shows in the sample taken at
    // `i` seconds.
    shape(i, load, cpu);
    auto rows = soak.tracker.Add({.elapsed_ms = i * 1000LL, .cpus = {cpu.Next(1.0, load)}});
    soak.rows.insert(soak.rows.end(), rows.begin(), rows.end());
  }
  return soak;
}

// The worker of `cpu` has ended, as the OS tells.
void Ends(FakeCpu& cpu, const std::string& how) {
  soak::WorkerSample& worker = cpu.Readings().workers[0];
  worker.running = false;
  worker.end = how;
}

CpuSummary SummaryOf(const Simulated& soak) { return soak.tracker.Summaries().at(0); }

// The middle of the histogram's 1 % bin that `rate` falls in: what its medians report.
double BinMiddle(double rate) {
  const double step = std::log(1.01);
  return std::exp((std::floor(std::log(rate) / step) + 0.5) * step);
}

TEST(Tracker, Verdicts) {
  struct Case {
    std::string name;
    Shape shape;
    std::vector<std::string> reasons;  // none: it passes
  };
  // Each case runs for 60 s with a 6 s baseline and should give just the reasons listed. "Just
  // short" shows why the decimals vary: with one, 89.96 would read "90.0 % < 90.0 %".
  const std::vector<Case> cases = {
      {"steady", [](int, Load&, FakeCpu&) {}, {}},
      {"a worker that ends",
       [](int i, Load&, FakeCpu& cpu) {
         // Late enough to keep this the only reason: 56 of 60 intervals are worked, which is 93.3
         // % busy and above the limit.
         if (i == 57) Ends(cpu, "killed by signal 9");
       },
       {"worker 41 ended at 57 s (killed by signal 9)"}},
      {"an end the OS does not tell",
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 59) cpu.Readings().workers[0].running = false;
       },
       {"worker 41 ended at 59 s (its status is not known)"}},
      {"half busy",
       [](int, Load& load, FakeCpu&) { load.busy = 0.5; },
       {"busy 50.0 % < 90.0 % (net of 0.0 % steal)"}},
      {"0.7 of a CPU with 0.3 stolen", [](int, Load& load, FakeCpu&) { load.steal = 0.3; }, {}},
      {"short even net of steal",
       [](int, Load& load, FakeCpu&) {
         // The worker gets 0.6 * 0.7 = 0.42 s of CPU time per second. Measured against the 0.7 s
         // not stolen that is 60 %, not 42 %.
         load.steal = 0.3;
         load.busy = 0.6;
       },
       {"busy 60.0 % < 90.0 % (net of 30.0 % steal)"}},
      {"busy without the processor's times",
       [](int, Load& load, FakeCpu&) {
         load.busy = 0.8;
         // Without the processor's times the steal is unknown: busy is taken over the whole wall
         // time, and the reason leaves out the steal.
         load.times = false;
       },
       {"busy 80.0 % < 90.0 %"}},
      {"just short",
       [](int, Load& load, FakeCpu&) { load.busy = 0.8996; },
       {"busy 89.96 % < 90.00 % (net of 0.0 % steal)"}},
      {"pinned late",
       [](int i, Load&, FakeCpu& cpu) {
         // The comma keeps both assignments under the `if`. The reason gives the time and the
         // allowed list of the first sample that shows the worker unpinned.
         if (i == 4) cpu.Readings().workers[0].pinned = false, cpu.Readings().workers[0].allowed = "0-3";
       },
       {"not pinned: allowed 0-3 at 4 s"}},
      {"throttled",
       [](int i, Load&, FakeCpu& cpu) {
         // The first count seen, 100, is the base; it rises to 103 and then to 104, which makes 4.
         // A count that is high but steady, as in the next case, makes none.
         cpu.Readings().sensors.throttle_count = 100 + (i > 30 ? 3 : 0) + (i > 50 ? 1 : 0);
       },
       {"throttled 4 times"}},
      {"throttled before the soak only",
       [](int, Load&, FakeCpu& cpu) { cpu.Readings().sensors.throttle_count = 7000; },
       {}},
      {"work rate falls",
       [](int i, Load& load, FakeCpu&) { load.rate = BinMiddle(i <= 6 ? 1.2e6 : 9.2e5); },
       {"work rate fell 22.8 % below its baseline (1.20e6 → 9.24e5 passes/s; at most 10.0 %)"}},
      {"work rate falls within the limit",
       [](int i, Load& load, FakeCpu&) { load.rate = i <= 6 ? 1.2e6 : 1.1e6; },
       {}},
      {"no pass page", [](int, Load& load, FakeCpu&) { load.rate.reset(); }, {}},
      {"a reused id's CPU time starts again",
       [](int i, Load&, FakeCpu& cpu) {
         // The total drops from 29 s to 1.1 s over this interval. The difference is negative, yet
         // the row's busy must not be, which the loop below checks for every case.
         if (i == 30) cpu.Readings().workers[0].cpu_seconds = 0.1;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Simulated soak = Simulate(60, c.shape);
    const soak::Verdict verdict = soak::Judge(SummaryOf(soak), soak::Thresholds{});
    EXPECT_EQ(verdict.pass, c.reasons.empty());
    EXPECT_EQ(verdict.reasons, c.reasons);
    for (const auto& row : soak.rows) {
      EXPECT_GE(row.busy.value_or(0), 0);
    }
  }
}

TEST(Tracker, StealIsTakenOffTheWallTime) {
  const CpuSummary summary = SummaryOf(Simulate(20, [](int, Load& load, FakeCpu&) { load.steal = 0.3; }));
  EXPECT_NEAR(*summary.busy, 1.0, 1e-9);
  EXPECT_NEAR(*summary.steal, 0.3, 1e-9);
  // The tolerance is 1 % of the rate, the width of a histogram bin.
  EXPECT_NEAR(summary.rate->p50, 1e6, 1e4);  // per second not stolen
}

TEST(Tracker, MissingReadingsStayMissing) {
  const Simulated soak = Simulate(10, [](int, Load& load, FakeCpu&) {
    load.rate.reset();
    load.times = false;
  });
  const CpuSummary summary = SummaryOf(soak);
  // Busy needs only the worker's CPU time and the wall time, so it outlasts the loss of the
  // processor's times and the pass page.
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
    // The peak comes mid-run and from another source than the rest, so the summary must keep the
    // source of the hottest sample and not the latest one.
    sensors.temperature_c = i == 4 ? 91.5 : 60.0 + i;
    sensors.temperature_from = i == 4 ? "coretemp Core 0" : "thermal_zone0 x86_pkg_temp";
    sensors.frequency_mhz = i == 7 ? 800 : 3000;
  });
  const CpuSummary summary = SummaryOf(soak);
  EXPECT_EQ(summary.hottest_c, 91.5);
  EXPECT_EQ(summary.hottest_from, "coretemp Core 0");
  EXPECT_EQ(summary.lowest_mhz, 800);
  // Rows count from 0 and intervals from 1, so row 3 is interval 4.
  EXPECT_EQ(soak.rows[3].temperature_c, 91.5);
}

// Spread rates: the histogram's quantiles and medians lie within a bin (1 %) of the exact ones.
TEST(Tracker, QuantilesWithinABin) {
  // A fixed seed gives the same rates on every run; the multiplication wraps modulo 2^64, which is
  // well defined for unsigned integers.
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fit a double exactly, giving a value from 0 up to but not including 1.
    return double(seed >> 11) / double(1ULL << 53);
  };
  std::vector<double> rates(1000);
  // Spreads the rates evenly in the logarithm from 2e5 to about 4.0e6, a factor of e^3, so that
  // they fall across many bins.
  for (double& rate : rates) rate = 2e5 * std::exp(3 * next());
  const Simulated soak = Simulate(
      1000, [&](int i, Load& load, FakeCpu&) { load.rate = rates[i - 1]; }, 100'000);

  std::vector<double> all, baseline, later;
  for (const auto& row : soak.rows) {
    // Taken from the rows and not from `rates`, because FakeCpu rounds passes to whole numbers and
    // the tracked rates differ slightly. The interval that ends at 100 s still belongs to the
    // baseline.
    all.push_back(*row.passes_per_s);
    (row.t_s <= 100 ? baseline : later).push_back(*row.passes_per_s);
  }
  const auto exact = [](std::vector<double> values, double q) {
    std::ranges::sort(values);
    // Nearest rank: the median of the 900 later rates is number 450, at index 449. The floor of 1
    // keeps the index valid for a `q` of 0.
    const auto rank =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(q * double(values.size()))));
    return values[rank - 1];
  };
  const CpuSummary summary = SummaryOf(soak);
  const auto expect_near = [](double found, double exact_value) {
    // A difference of logarithms treats a value 1 % too high and one 1 % too low alike, as the
    // bins do.
    EXPECT_LE(std::abs(std::log(found / exact_value)), std::log(1.01)) << found << " vs " << exact_value;
  };
  expect_near(summary.rate->p5, exact(all, 0.05));
  expect_near(summary.rate->p50, exact(all, 0.50));
  expect_near(summary.rate->p95, exact(all, 0.95));
  expect_near(*summary.baseline_rate, exact(baseline, 0.5));
  expect_near(*summary.later_rate, exact(later, 0.5));
  EXPECT_LT(summary.rate->p5, summary.rate->p50);
  EXPECT_LT(summary.rate->p50, summary.rate->p95);
}

TEST(Tracker, PlotThinningKeepsItsBoundAndTimeSpan) {
  for (const std::size_t max_points : {2U, 7U, 16U, 720U}) {
    SCOPED_TRACE(max_points);
    Tracker tracker(PlanOf(1), 6000, max_points);
    FakeCpu cpu(0);
    // Starts at 5 s and not at 0, so that a plot that assumed a zero start would fail the check of
    // its first point.
    tracker.Add({.elapsed_ms = 5000, .cpus = {cpu.Next(0, {})}});
    double busy_time = 0;
    for (int i = 1; i <= 1001; ++i) {
      // Alternating loads reveal a point that is dropped or averaged wrongly: the 1001 intervals
      // hold 500 * 1.0 + 501 * 0.5 = 750.5 s of busy time, which the thinned points must still add
      // up to.
      const Load load{.busy = i % 2 == 0 ? 1.0 : 0.5};
      busy_time += load.busy;
      tracker.Add({.elapsed_ms = 5000 + i * 1000LL, .cpus = {cpu.Next(1.0, load)}});
      // Checked after each sample, since the bound must hold throughout the soak and not just at
      // its end.
      ASSERT_LE(tracker.PlotSeries(0).size(), max_points);
    }
    const auto& plot = tracker.PlotSeries(0);
    // Thinning may cost detail, but no more than half of the allowed points: at least 360 must
    // remain of 720.
    EXPECT_GE(plot.size(), std::min<std::size_t>(max_points / 2, 1001));
    EXPECT_DOUBLE_EQ(plot.front().t_s - plot.front().span_s, 5.0);
    EXPECT_DOUBLE_EQ(plot.back().t_s, 1006.0);
    double span = 0, weighted = 0;
    for (std::size_t i = 0; i < plot.size(); ++i) {
      span += plot[i].span_s;
      weighted += *plot[i].busy * plot[i].span_s;
      if (i > 0) {
        // `t_s` is the end of a point's span, so each span must begin where the one before it
        // ended, without gap or overlap.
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
  Tracker tracker(PlanOf(2), 300'000);
  FakeCpu cpu0(0), cpu1(1);
  tracker.Add({.elapsed_ms = 0, .cpus = {cpu0.Next(0, {}), cpu1.Next(0, {})}});
  for (int i = 1; i <= kDay; ++i) {
    // The modulo repeats the same 600 rates, between 0.7e6 and 1.3e6, so a histogram meets no new
    // bins after the first rounds.
    const Load load{.rate = 1e6 * (1 + 0.3 * std::sin(2 * std::numbers::pi * (i % 600) / 600))};
    tracker.Add({.elapsed_ms = i * 1000LL, .cpus = {cpu0.Next(1.0, load), cpu1.Next(1.0, load)}});
    // Two hours are 7200 samples, twelve rounds of the pattern and ten times the plot's 720
    // points; the most held by then is the limit for the rest of the day.
    if (i <= 2 * 3600) {
      most_in_two_hours = std::max(most_in_two_hours, tracker.HeldValues());
    } else {
      // ASSERT ends the test at the first excess, where EXPECT could report it for each of the
      // 79,200 samples left.
      ASSERT_LE(tracker.HeldValues(), most_in_two_hours) << "at " << i << " s";
    }
  }
  EXPECT_LE(tracker.PlotSeries(0).size(), 720U);
  EXPECT_LE(tracker.PlotSeries(1).size(), 720U);
  EXPECT_DOUBLE_EQ(tracker.PlotSeries(1).back().t_s, kDay);
}

TEST(Tracker, SoFar) {
  struct Case {
    std::string name;
    int intervals;
    Shape shape;
    std::vector<std::string> reasons;
    // What Judge says of the same summary over the whole soak, which may differ from the view so
    // far.
    bool judged_at_end_passes;
  };
  // The two views part where a bad minute is diluted: 100 s at half load after a good hour leave
  // 3650 of 3700 s, 98.6 %, and a bad first minute leaves 91 % of 600 s. A halved work rate goes
  // the other way: it fails only at the end.
  const std::vector<Case> cases = {
      {"steady", 600, [](int, Load&, FakeCpu&) {}, {}, true},
      {"short busy, but not yet a minute", 50, [](int, Load& load, FakeCpu&) { load.busy = 0.5; }, {}, false},
      {"the last minute falls short after a good hour",
       3700,
       [](int i, Load& load, FakeCpu&) { load.busy = i > 3600 ? 0.5 : 1.0; },
       {"busy 50.0 % < 90.0 % over the last minute (net of 0.0 % steal)"},
       true},
      {"a short minute long ago",
       600,
       [](int i, Load& load, FakeCpu&) { load.busy = i < 60 ? 0.1 : 1.0; },
       {},
       true},
      {"the work rate is left to the end",
       600,
       [](int i, Load& load, FakeCpu&) { load.rate = i > 400 ? 5e5 : 1e6; },
       {},
       false},
      {"ended",
       200,
       [](int i, Load&, FakeCpu& cpu) {
         // Half the soak is still to come, so the last minute holds no work at all and gives the
         // second reason.
         if (i == 100) Ends(cpu, "exit status 1");
       },
       {"worker 41 ended at 100 s (exit status 1)",
        "busy 0.0 % < 90.0 % over the last minute (net of 0.0 % steal)"},
       false},
      {"throttled",
       10,
       [](int i, Load&, FakeCpu& cpu) { cpu.Readings().sensors.throttle_count = i; },
       {"throttled 9 times"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuSummary summary = SummaryOf(Simulate(c.intervals, c.shape, 300'000));
    EXPECT_EQ(soak::JudgeSoFar(summary).reasons, c.reasons);
    EXPECT_EQ(soak::Judge(summary, {}).pass, c.judged_at_end_passes);
  }
}

TEST(Tracker, SoFarUnderItsThresholds) {
  // 120 s give JudgeSoFar the full minute it needs before it judges busy; 50 % then passes a limit
  // of 40 % and fails the default.
  const CpuSummary summary = SummaryOf(Simulate(
      120, [](int, Load& load, FakeCpu&) { load.busy = 0.5; }, 6000));
  soak::Thresholds lenient;
  lenient.min_busy = 0.4;
  EXPECT_TRUE(soak::JudgeSoFar(summary, lenient).pass);
  EXPECT_FALSE(soak::JudgeSoFar(summary, soak::Thresholds{}).pass);
}

// A repeated index: one processor with two workers, whose CPU times add up.
TEST(Tracker, WorkersOfOneProcessorAddUp) {
  for (const int ends_at : {-1, 5}) {  // -1: neither ends
    SCOPED_TRACE(ends_at);
    soak::Plan plan;
    plan.cpus.push_back({.cpu = 2, .workers = 2});
    Tracker tracker(plan, 2000);
    CpuSample cpu;
    cpu.cpu = 2;
    cpu.workers.resize(2);
    cpu.workers[0].id = 7;
    cpu.workers[1].id = 8;
    for (int i = 0; i <= 10; ++i) {
      for (auto& worker : cpu.workers) {
        // Half a second each makes one fully busy processor, so either worker alone would look
        // short.
        if (i > 0 && worker.running) worker.cpu_seconds += 0.5;
      }
      // Comes after the CPU time is added, so worker 8 still has interval 5: 2.5 s and worker 7's
      // 5 s make 7.5 of 10 s, or 75 %.
      if (i == ends_at) cpu.workers[1].running = false;
      tracker.Add({.elapsed_ms = i * 1000LL, .cpus = {cpu}});
    }
    const CpuSummary summary = tracker.Summaries().at(0);
    EXPECT_EQ(summary.workers, 2);
    const std::vector<std::string> reasons =
        ends_at < 0 ? std::vector<std::string>{}
                    : std::vector<std::string>{"worker 8 ended at 5 s (its status is not known)",
                                               "busy 75.0 % < 90.0 %"};
    EXPECT_EQ(soak::Judge(summary, {}).reasons, reasons);
  }
}

// A lone sample has no difference to measure. Busy that was never measured must count as a
// failure, or a soak that did nothing would pass.
TEST(Tracker, NoIntervalIsNoPass) {
  Tracker tracker(PlanOf(1), 6000);
  FakeCpu cpu(0);
  tracker.Add({.elapsed_ms = 0, .cpus = {cpu.Next(0, {})}});
  EXPECT_EQ(soak::Judge(tracker.Summaries().at(0), {}).reasons,
            std::vector<std::string>{"busy not measured: no interval ended"});
}

}  // namespace

// A median of a few seconds' rates stands for nothing (they vary by a tenth
// on an idle VM): the rate is judged only over enough intervals on each side.
TEST(Tracker, AShortBaselineOrRestLeavesTheRateUnjudged) {
  // Both sides need five intervals. The rate is halved in every row, yet only the last, with 5 and
  // 5, may fail for it.
  for (const auto& [baseline, later, fails] :
       {std::tuple{2, 2, false}, std::tuple{5, 4, false}, std::tuple{4, 5, false}, std::tuple{5, 5, true}}) {
    soak::CpuSummary summary;
    // Fully busy, so that the rate is the only ground left for failing.
    summary.busy = 1.0;
    summary.baseline_rate = 8.0e6;
    summary.later_rate = 4.0e6;
    summary.baseline_intervals = static_cast<std::uint64_t>(baseline);
    summary.later_intervals = static_cast<std::uint64_t>(later);
    EXPECT_EQ(!soak::Judge(summary, soak::Thresholds{}).pass, fails)
        << baseline << " and " << later << " intervals";
  }
}

#include "soak/rules/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using soak::PlotPoint;

TEST(Statistics, MedianAndMean) {
  EXPECT_EQ(soak::Median({3, 1, 2}), 2);
  EXPECT_EQ(soak::Median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(soak::Median({7}), 7);

  soak::Mean mean;
  EXPECT_FALSE(mean.Value());
  mean.Add(std::nullopt);  // a figure not read counts for nothing
  EXPECT_FALSE(mean.Value());
  mean.Add(1.0);
  mean.Add(2.0);
  soak::Mean other;
  other.Add(6.0);
  mean.Add(other);
  EXPECT_EQ(mean.Value(), 3.0);
}

// The nearest rank's bin middle, within 1 % of the rate; 0 has a bin of its
// own, and a rate beyond the histogram's range falls in its end bin.
TEST(Statistics, RateHistogramQuantiles) {
  soak::RateHistogram histogram;
  EXPECT_FALSE(histogram.Quantile(0.5));
  for (const double rate : {0.0, 0.0, 1.0, 100.0, 1e4, 1e20}) histogram.Add(rate);
  struct Case {
    double q, rate;
  };
  for (const Case& c :
       std::vector<Case>{{0.1, 0}, {0.33, 0}, {0.5, 1}, {0.6, 100}, {0.8, 1e4}, {1.0, 1e13}}) {
    SCOPED_TRACE(c.q);
    const double found = *histogram.Quantile(c.q);
    if (c.rate == 0) {
      EXPECT_EQ(found, 0);
    } else {
      EXPECT_LE(std::abs(std::log(found / c.rate)), std::log(1.01)) << found;
    }
  }
  EXPECT_EQ(histogram.Count(), 6U);
  EXPECT_EQ(histogram.Held(), 4U);  // the zeros are counted apart
}

// A point covers one interval, or merged pairs of them: their means, their
// lowest busy share and rate (a missing rate left out), the span's end and length.
TEST(Statistics, PlotMergesMeansAndKeepsTheLowest) {
  struct Interval {
    double busy;
    std::optional<double> rate;
  };
  struct Expected {
    double t_s, span_s, busy, lowest_busy;
    std::optional<double> rate, lowest_rate;
  };
  struct Case {
    std::string name;
    std::size_t max_points;
    std::vector<Interval> intervals;  // 1 s each, from 0 s
    std::vector<Expected> points;
  };
  const std::vector<Case> cases = {
      {"not full", 4, {{1.0, 10}, {0.5, 20}}, {{1, 1, 1.0, 1.0, 10, 10}, {2, 1, 0.5, 0.5, 20, 20}}},
      {"full once: pairs merged, the next point takes two",
       2,
       {{1.0, 10}, {0.5, 20}, {0.9, 30}, {0.2, std::nullopt}},
       {{2, 2, 0.75, 0.5, 15, 10}, {4, 2, 0.55, 0.2, 30, 30}}},
      {"full twice",
       2,
       {{1.0, 10}, {0.5, 20}, {0.9, 30}, {0.2, std::nullopt}, {1.0, 40}},
       {{4, 4, 0.65, 0.2, 20, 10}, {5, 1, 1.0, 1.0, 40, 40}}},
      {"no rate at all",
       2,
       {{0.3, std::nullopt}, {0.6, std::nullopt}, {0.9, std::nullopt}},
       {{2, 2, 0.45, 0.3, std::nullopt, std::nullopt}, {3, 1, 0.9, 0.9, std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soak::Plot plot(c.max_points);
    double t = 0;
    for (const Interval& interval : c.intervals) {
      t += 1;
      PlotPoint point;
      point.t_s = t;
      point.span_s = 1;
      point.busy = interval.busy;
      point.passes_per_s = interval.rate;
      plot.Add(point);
    }
    const std::vector<PlotPoint>& points = plot.Points();
    ASSERT_EQ(points.size(), c.points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(i);
      const Expected& want = c.points[i];
      EXPECT_EQ(points[i].t_s, want.t_s);
      EXPECT_EQ(points[i].span_s, want.span_s);
      EXPECT_NEAR(*points[i].busy, want.busy, 1e-12);
      EXPECT_EQ(points[i].lowest_busy, want.lowest_busy);
      EXPECT_EQ(points[i].passes_per_s.has_value(), want.rate.has_value());
      if (want.rate) {
        EXPECT_NEAR(*points[i].passes_per_s, *want.rate, 1e-9);
      }
      EXPECT_EQ(points[i].lowest_passes_per_s, want.lowest_rate);
    }
  }
}

// The lowest busy share and later rate of a whole window: none before one
// is whole, none spanning a restart, the rate only once all of it is past
// the baseline and every slice of it counted passes.
TEST(Statistics, WindowLowest) {
  struct Slice {
    double busy;
    std::optional<double> passes;  // in the slice's second
    bool later = true;
    bool restart_before = false;
  };
  struct Case {
    std::string name;
    std::vector<Slice> slices;  // 1 s each, from 0 s, a window of 3 s
    std::optional<double> busy, busy_start, rate, rate_start;
  };
  const Slice full{1.0, 100};
  const std::vector<Case> cases = {
      {"shorter than a window", {full, full}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a stall", {full, full, {0.1, 10}, full, full, full}, 0.7, 0.0, 70, 0.0},
      {"the baseline's slices are no window of the rate",
       {{1.0, 100, false}, {0.4, 40, false}, full, full, full},
       0.8,
       0.0,
       100,
       2.0},
      {"a slice without passes keeps the rate unknown until it slides out",
       {full, {1.0, std::nullopt}, full, full, full, {1.0, 40}},
       1.0,
       0.0,
       80,
       3.0},
      // Two slices idle before a restart and three busy after it: no window
      // holds both, and the one of 3 s after it is the only whole one.
      {"a restart", {{0, 0}, {0, 0}, {1.0, 100, true, true}, full, full}, 1.0, 2.0, 100, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soak::Window window(3);
    double t = 0;
    for (const Slice& slice : c.slices) {
      if (slice.restart_before) window.Restart();
      window.Add({.start_s = t,
                  .end_s = t + 1,
                  .worker_s = slice.busy,
                  .net_s = 1,
                  .steal_s = 0,
                  .wall_s = 1,
                  .passes = slice.passes,
                  .later = slice.later},
                 true);
      t += 1;
    }
    const auto& busy = window.LowestBusy();
    ASSERT_EQ(busy.has_value(), c.busy.has_value());
    if (busy) {
      EXPECT_NEAR(busy->value, *c.busy, 1e-12);
      EXPECT_EQ(busy->start_s, *c.busy_start);
      EXPECT_EQ(busy->length_s, 3);
      EXPECT_EQ(busy->steal, 0.0);
    }
    const auto& rate = window.LowestRate();
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (rate) {
      EXPECT_NEAR(rate->value, *c.rate, 1e-9);
      EXPECT_EQ(rate->start_s, *c.rate_start);
    }
  }
}

TEST(Statistics, ShareOfTimeWeighsByTheTime) {
  soak::ShareOfTime share;
  EXPECT_FALSE(share.Value());
  share.Add(0.5, 1);
  share.Add(std::nullopt, 5);  // not told: left out
  share.Add(0.0, 3);
  EXPECT_EQ(share.Value(), 0.125);
}

}  // namespace

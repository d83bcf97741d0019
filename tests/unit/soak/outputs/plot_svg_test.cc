#include "soak/outputs/plot_svg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "unit/soak/fake_soak.h"
#include "unit/soak/sample_results.h"

namespace {

namespace samples = soak::samples;

struct Plot {
  soak::RunInfo info = samples::TenSeconds();
  std::vector<soak::CpuSummary> results;
  std::vector<std::vector<soak::PlotPoint>> series;
  Plot(std::size_t cpus, bool temperature) : results(samples::Many(cpus)) {
    for (const auto& result : results) series.push_back(samples::Series(result, 10, temperature));
  }
  std::string Svg() const { return soak::PlotSvg(samples::ResultOf(info, results, {}, series)); }
};

TEST(PlotSvg, OneSeriesPerCpuPerPanelAndTheFailingMarked) {
  const std::string with = Plot(2, true).Svg();
  const std::string without = Plot(2, false).Svg();
  EXPECT_EQ(samples::Count(with, "<g class=\"panel\""), 3U);
  EXPECT_EQ(samples::Count(with, "data-panel=\"temperature\""), 1U);
  EXPECT_EQ(samples::Count(without, "<g class=\"panel\""), 2U);
  EXPECT_EQ(samples::Count(without, "data-panel=\"temperature\""), 0U);
  EXPECT_EQ(samples::Count(with, "data-cpu=\"0\""), 3U);
  EXPECT_EQ(samples::Count(with, "data-cpu=\"1\""), 6U);
  // Its worker's end is marked on each panel; the busy axis ends at 100, with the threshold drawn.
  EXPECT_EQ(samples::Count(with, "class=\"event\" data-cpu=\"1\""), 3U);
  EXPECT_EQ(samples::Count(with, "class=\"threshold\""), 1U);
  EXPECT_EQ(samples::Count(with, "<rect class=\"baseline\""), 3U);
  EXPECT_EQ(samples::Count(with, ">100</text>"), 1U);
  EXPECT_EQ(samples::Count(with, ">125</text>"), 0U);
  EXPECT_EQ(samples::Count(with, "<polyline class=\"series fail\" data-cpu=\"1\" stroke=\"#d62728\""), 3U);
  EXPECT_EQ(samples::Count(with, ">cpu 1 FAIL</text>"), 1U);
  EXPECT_EQ(samples::Count(with, ">cpu 0</text>"), 1U);
  EXPECT_NE(with.find("<title>heatspindle-soak on box1: FAIL</title>"), std::string::npos);
  // Ten points a series, a pair of coordinates each.
  const std::size_t series = with.find("data-cpu=\"0\"");
  const std::size_t points = with.find("points=\"", series) + 8;
  EXPECT_EQ(samples::Count(with.substr(points, with.find('"', points) - points), ","), 10U);
}

TEST(PlotSvg, TextIsEscapedAndAsciiAndNothingIsFetched) {
  Plot plot(1, false);
  plot.info.machine.host = "<a&b \"c\">";
  plot.info.mode_arguments = {"core", "\xc3\xa9\x01\xff"};
  const std::string svg = plot.Svg();
  EXPECT_NE(svg.find("heatspindle-soak on &lt;a&amp;b &quot;c&quot;&gt;: PASS"), std::string::npos);
  EXPECT_NE(svg.find("core &#xe9;??"), std::string::npos);
  EXPECT_TRUE(std::ranges::all_of(svg, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  for (const char* banned : {"<script", "href", "url(", "<image"})
    EXPECT_EQ(svg.find(banned), std::string::npos);
}

TEST(PlotSvg, ManyCpusShareABandPastTheFirst64) {
  const std::string svg = Plot(1024, true).Svg();
  EXPECT_EQ(samples::Count(svg, "<polyline class=\"series"), 3U * 64);
  // The 512 failing CPUs come first; 64 of them are drawn, the rest are banded.
  EXPECT_EQ(samples::Count(svg, "<polyline class=\"series fail\""), 3U * 64);
  EXPECT_EQ(samples::Count(svg, "<polygon class=\"band\" data-cpus=\"960\""), 3U);
  EXPECT_NE(svg.find("960 more CPUs: band and median, 448 FAIL"), std::string::npos);
  EXPECT_LT(svg.size(), 2U << 20U);
}

// The largest y (the lowest value) among the points of the first polyline
// of `svg`'s busy panel whose class is `kind`.
double LowestDrawn(const std::string& svg, const std::string& kind) {
  const std::size_t panel = svg.find("data-panel=\"busy\"");
  const std::size_t line = svg.find("<polyline class=\"" + kind, panel);
  const std::size_t from = svg.find("points=\"", line) + 8;
  std::istringstream points(svg.substr(from, svg.find('"', from) - from));
  double lowest = 0, x = 0, y = 0;
  char comma = 0;
  while (points >> x >> comma >> y) lowest = std::max(lowest, y);
  return lowest;
}

// A 10 s stall of a day's soak fails its 30 s window; thinned to 720 points
// of 120 s, each point is drawn at its lowest interval, below the line.
TEST(PlotSvg, AStallThatFailedIsDrawnBelowTheLine) {
  soak_test::Simulated soak =
      soak_test::Simulate(24 * 3600, [](int i, soak_test::Load& load, soak_test::FakeCpu&) {
        if (i > 50'000 && i <= 50'010) load.busy = 0;
      });
  soak::RunInfo info = samples::TenSeconds();
  info.planned = {false, 24LL * 3600 * 1000};
  info.ran_s = 24 * 3600;
  const soak::SoakResult result =
      samples::ResultOf(info, soak.tracker.Summaries(), {}, {soak.tracker.PlotSeries(0)});
  ASSERT_EQ(result.overall, soak::Outcome::kFail);
  ASSERT_LE(soak.tracker.PlotSeries(0).size(), 720U);
  const std::string svg = soak::PlotSvg(result);
  const std::size_t threshold = svg.find("class=\"threshold\"");
  const std::size_t y1 = svg.rfind("y1=\"", threshold) + 4;
  const double line_y = std::stod(svg.substr(y1, svg.find('"', y1) - y1));
  EXPECT_GT(LowestDrawn(svg, "series"), line_y + 50);  // near 0 %, far below 90 %
  EXPECT_LT(svg.size(), 64U << 10U);
}

}  // namespace

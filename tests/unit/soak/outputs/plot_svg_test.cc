#include "soak/outputs/plot_svg.h"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace

#include "soak/outputs/plot_svg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "unit/soak/fake_soak.h"
#include "unit/soak/sample_machine.h"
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
  for (const std::size_t cpus : {1, 17}) {  // the line plot and the heatmaps
    Plot plot(cpus, false);
    plot.info.machine.host = "<a&b \"c\">";
    plot.info.mode_arguments = {"core", "\xc3\xa9\x01\xff"};
    const std::string svg = plot.Svg();
    EXPECT_NE(svg.find("heatspindle-soak on &lt;a&amp;b &quot;c&quot;&gt;: "), std::string::npos) << cpus;
    EXPECT_NE(svg.find("core &#xe9;??"), std::string::npos) << cpus;
    EXPECT_TRUE(std::ranges::all_of(svg, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    for (const char* banned : {"<script", "href", "url(", "<image"})
      EXPECT_EQ(svg.find(banned), std::string::npos) << cpus;
  }
}

// The text of `panel`'s <g>, up to the next panel.
std::string PanelOf(const std::string& svg, const std::string& panel) {
  const std::size_t from = svg.find("data-panel=\"" + panel + "\"");
  if (from == std::string::npos) return "";
  const std::size_t to = std::min(svg.size(), svg.find("<g class=\"panel\"", from + 1));
  return svg.substr(from, to - from);
}

// The numbers after each `prefix` in `text`, in order.
std::vector<int> NumbersAfter(const std::string& text, const std::string& prefix) {
  std::vector<int> numbers;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    numbers.push_back(std::stoi(text.substr(at + prefix.size())));
  return numbers;
}

std::vector<int> RowsOf(const std::string& svg, const std::string& panel) {
  return NumbersAfter(PanelOf(svg, panel), "<g class=\"row\" data-cpu=\"");
}

TEST(PlotSvg, UpTo16CpusALineEachPastItHeatmaps) {
  const struct {
    std::size_t cpus;
    std::size_t lines, rows;
  } cases[] = {{2, 3 * 2, 0}, {16, 3 * 16, 0}, {17, 0, 3 * 17}, {192, 0, 3 * 192}};
  for (const auto& test : cases) {
    const std::string svg = Plot(test.cpus, true).Svg();
    EXPECT_EQ(samples::Count(svg, "<polyline class=\"series"), test.lines) << test.cpus;
    EXPECT_EQ(samples::Count(svg, "<g class=\"row\""), test.rows) << test.cpus;
    if (test.rows == 0) continue;
    for (const char* panel : {"busy", "rate", "peer"}) {
      // Without a topology, the rows go by CPU number.
      std::vector<int> want(test.cpus);
      for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
      EXPECT_EQ(RowsOf(svg, panel), want) << test.cpus << " " << panel;
    }
  }
}

// Two packages of 48 cores with two threads each: a core's threads side by
// side, the packages apart.
TEST(PlotSvg, HeatmapRowsGoByPackageCoreAndThread) {
  const std::string svg = soak::PlotSvg(samples::Machine({}));
  std::vector<int> want;
  for (int core = 0; core < 96; ++core) want.insert(want.end(), {core, core + 96});
  for (const char* panel : {"busy", "rate", "peer"}) EXPECT_EQ(RowsOf(svg, panel), want) << panel;
  EXPECT_EQ(samples::Count(svg, ">package 0</text>"), 3U);
  EXPECT_EQ(samples::Count(svg, ">package 1</text>"), 3U);
  EXPECT_EQ(samples::Count(svg, ">0,96</text>"), 3U);  // a core's threads named together
  // One background block per package and panel, the second below the first by its 96 rows and a gap.
  const std::size_t blocks = svg.find("<g class=\"blocks\">");
  const std::string first = svg.substr(blocks, svg.find("</g>", blocks) - blocks);
  ASSERT_EQ(samples::Count(first, "<rect"), 2U);
  const auto y_of = [&first](std::size_t nth) {
    std::size_t at = first.find("<rect");
    for (std::size_t i = 0; i < nth; ++i) at = first.find("<rect", at + 1);
    const std::size_t y = first.find(" y=\"", at) + 4;
    const std::size_t height = first.find(" height=\"", at) + 9;
    return std::pair(std::stod(first.substr(y)), std::stod(first.substr(height)));
  };
  EXPECT_EQ(y_of(0).second, 96 * 2);  // two units a row
  EXPECT_EQ(y_of(1).first, y_of(0).first + 96 * 2 + 6);
}

TEST(PlotSvg, HeatmapOutlinesFailedWindowsAndMarksEventsAndTheVerdict) {
  const soak::SoakResult result = samples::Machine({});
  ASSERT_EQ(result.overall, soak::Outcome::kFail);
  const std::string svg = soak::PlotSvg(result);
  // Per panel, the CPUs whose rule of that panel failed, in the rows' order.
  const struct {
    const char* panel;
    std::vector<int> outlined;
  } cases[] = {{"busy", {10, 37}},
               {"rate", {101, 10, 37}},
               {"peer", {101, 10, 150}}};  // 101, 20 % slow, is past the 8 % peer gap too
  for (const auto& test : cases) {
    const std::string panel = PanelOf(svg, test.panel);
    EXPECT_EQ(NumbersAfter(panel, "class=\"failed-window\" data-cpu=\""), test.outlined) << test.panel;
    EXPECT_EQ(samples::Count(panel, "class=\"event\" data-cpu=\"10\" data-kind=\"ended\""), 1U);
    EXPECT_EQ(samples::Count(panel, "class=\"baseline\""), 1U);
  }
  // CPU 37 stalled at 40 % of the hour: its outline starts there.
  const std::size_t stall = svg.find("class=\"failed-window\" data-cpu=\"37\"");
  const std::size_t x = svg.rfind(" x=\"", stall) + 4;
  EXPECT_NEAR(std::stod(svg.substr(x)), 96 + 0.4 * (1600 - 96 - 80) - 1, 3);
  EXPECT_EQ(samples::Count(svg, "class=\"verdict fail\""), 3U * 4);
  EXPECT_NE(svg.find("Verdict: FAIL - 4 of 192 CPUs fell short</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>heatspindle-soak on big1: FAIL</title>"), std::string::npos);
  EXPECT_NE(svg.find(">cpu 150</text>"), std::string::npos);
}

// The fill of the run that starts at column `column` of `cpu`'s row in `panel`; empty: none.
std::string FillAt(const std::string& svg, const std::string& panel, int cpu, int column) {
  const std::string text = PanelOf(svg, panel);
  const std::size_t row = text.find("<g class=\"row\" data-cpu=\"" + std::to_string(cpu) + "\"");
  const std::size_t end = text.find("</g>", row);
  const std::string run = "M" + std::to_string(column) + " ";
  for (std::size_t at = text.find("<path fill=\"", row); at < end; at = text.find("<path fill=\"", at + 1)) {
    const std::size_t d = text.find(" d=\"", at) + 4;
    const std::string path = text.substr(d, text.find('"', d) - d);
    if (path.starts_with(run) || path.find("z" + run) != std::string::npos) return text.substr(at + 12, 7);
  }
  return "";
}

// A column is the lowest of its span; values of one shade make one run, and
// the commonest shade (the background) none.
TEST(PlotSvg, HeatmapCellsAreTheirLowestQuantisedAndMerged) {
  Plot plot(17, false);
  for (auto& series : plot.series) {
    for (auto& point : series) point.busy = point.lowest_busy = 0.99;
  }
  auto& cpu2 = plot.series[2];
  cpu2[3].lowest_busy = 0.1;   // an average of 0.99, a lowest interval of 0.1
  cpu2[5].lowest_busy = 0.6;   // 50-75 %
  cpu2[6].lowest_busy = 0.7;   // the same shade: one run with the one before
  cpu2[8].lowest_busy = 0.96;  // the background's shade (95 % and up)
  const std::string svg = plot.Svg();
  EXPECT_EQ(FillAt(svg, "busy", 2, 3), "#67001f");
  EXPECT_EQ(FillAt(svg, "busy", 2, 5), "#f46d43");
  EXPECT_NE(PanelOf(svg, "busy").find("<path fill=\"#f46d43\" d=\"M5 28h2v14h-2z\"/>"), std::string::npos);
  EXPECT_EQ(FillAt(svg, "busy", 2, 8), "");
  EXPECT_EQ(FillAt(svg, "busy", 0, 3), "");
  EXPECT_EQ(samples::Count(PanelOf(svg, "busy"), "<path"), 2U);
}

// The shades split at the threshold: below it FAIL, above it one shade to
// halfway to 100 % and one past that (the text escaped).
TEST(PlotSvg, HeatmapShadesSplitAtTheThreshold) {
  const struct {
    double min_busy;
    std::vector<std::string> legend;
  } cases[] = {
      {0.9,
       {"no figure", "&lt; 25 % FAIL", "25-50 % FAIL", "50-75 % FAIL", "75-90 % FAIL", "90-95 %",
        "&gt;= 95 %"}},
      {0.5, {"no figure", "&lt; 25 % FAIL", "25-50 % FAIL", "50-75 %", "&gt;= 75 %"}},
      {1.0, {"no figure", "&lt; 25 % FAIL", "25-50 % FAIL", "50-75 % FAIL", "75-100 % FAIL", "&gt;= 100 %"}},
  };
  for (const auto& test : cases) {
    Plot plot(17, false);
    plot.info.thresholds.min_busy = test.min_busy;
    const std::string busy = PanelOf(plot.Svg(), "busy");
    const std::size_t from = busy.find("<g class=\"scale\">");
    const std::string scale = busy.substr(from, busy.find("</g>", from) - from);
    std::vector<std::string> legend;
    for (std::size_t at = scale.find("\">", scale.find("<text")); at != std::string::npos;
         at = scale.find("\">", scale.find("<text", at))) {
      legend.push_back(scale.substr(at + 2, scale.find("</text>", at) - at - 2));
      if (scale.find("<text", at) == std::string::npos) break;
    }
    EXPECT_EQ(legend, test.legend) << test.min_busy;
  }
}

// A day of 192 CPUs at 1 s keeps 675 points a CPU (of 128 s each): the file's
// size, with 2 % of the cells a shade lower than the rest, and with half of them.
TEST(PlotSvg, ADayOf192CpusIsAFewMegabytes) {
  for (const double dips : {0.02, 0.5}) {
    const std::string svg = soak::PlotSvg(samples::Machine({.hours = 24, .points = 675, .dips = dips}));
    EXPECT_EQ(samples::Count(svg, "<g class=\"row\""), 3U * 192);
    RecordProperty(dips < 0.1 ? "bytes" : "bytes_half_dips", std::to_string(svg.size()));
    std::printf("a day of 192 CPUs, %.0f %% of cells dipping: %zu bytes\n", dips * 100, svg.size());
    EXPECT_LT(svg.size(), dips < 0.1 ? 1U << 20U : 5U << 20U);
  }
}

TEST(PlotSvg, AThousandCpusAreAHeatmapUnder2MB) {
  const std::string svg = Plot(1024, true).Svg();
  EXPECT_EQ(samples::Count(svg, "<g class=\"row\""), 3U * 1024);
  EXPECT_EQ(samples::Count(svg, "<polyline"), 0U);
  EXPECT_EQ(samples::Count(svg, "class=\"verdict fail\""), 3U * 512);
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

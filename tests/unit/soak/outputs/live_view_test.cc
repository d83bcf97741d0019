#include "soak/outputs/live_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "unit/soak/outputs/made_up_machines.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::samples::Lines;

// A soak 6 s into 10 s of the processors at `places`: those in `killed` lost
// their worker, those in `slow` run at 60 % busy and 70 % of their peers' rate.
soak::LiveFrame Frame(const std::vector<soak::CpuPlace>& places, const std::set<std::int32_t>& killed,
                      const std::set<std::int32_t>& slow) {
  soak::RunInfo info = soak::samples::TenSeconds();
  info.mode_arguments = {"count", "all"};
  std::vector<soak::CpuSummary> summaries;
  std::vector<soak::IntervalFigures> interval;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto cpu = static_cast<std::int32_t>(i);
    const std::int32_t os = places[i].os_cpu;
    summaries.push_back(killed.contains(os) ? soak::samples::Killed(cpu) : soak::samples::Held(cpu));
    soak::IntervalFigures row;
    row.cpu = cpu;
    row.t_s = 6;
    row.busy = killed.contains(os) ? 0.0 : slow.contains(os) ? 0.6 : 0.99;
    row.passes_per_s = killed.contains(os) ? 0.0 : slow.contains(os) ? 0.7 * 1.23e6 : 1.23e6;
    interval.push_back(row);
  }
  soak::LiveFrame frame;
  frame.result = soak::samples::ResultOf(info, summaries, places);
  frame.progress = {.elapsed_ms = 6000,
                    .duration = info.planned,
                    .holding = places.size() - killed.size(),
                    .total = places.size(),
                    .judged = true,
                    .hottest_c = 71.4,
                    .hottest_from = "coretemp Core 2"};
  frame.interval = interval;
  return frame;
}

std::vector<soak::CpuPlace> Plain(std::int32_t n) {
  std::vector<soak::CpuPlace> places(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    auto& place = places[static_cast<std::size_t>(i)];
    place.os_cpu = i;
    place.os_name = "kernel CPU " + std::to_string(i);
    place.package = 0;
    place.core = i;
    place.siblings = {i};
  }
  return places;
}

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(HEATSPINDLE_SOURCE_DIR) + "/tests/unit/soak/outputs/live_view/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Characters(const std::string& line) {
  std::size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return n;
}

TEST(LiveView, ScreensShowTheMachinesGrouping) {
  struct Case {
    std::string fixture;
    std::vector<soak::CpuPlace> places;
    int columns, rows;
    soak::ListOrder order = soak::ListOrder::kWorstFirst;
    bool keys = false;
  };
  const std::set<std::int32_t> killed = {5, 101, 300};
  const std::set<std::int32_t> slow = {7, 130};
  const Case cases[] = {
      {"smt192_80x24.txt", made_up::SmtPairs(2, 48), 80, 24},
      {"smt192_160x50.txt", made_up::SmtPairs(2, 48), 160, 50},
      {"smt512_160x50.txt", made_up::SmtPairs(2, 128), 160, 50},
      {"smt512_80x24.txt", made_up::SmtPairs(2, 128), 80, 24},  // too small: one line says so
      {"hybrid32_80x24.txt", made_up::Hybrid(8, 16), 80, 24},
      {"plain4_80x24_by_cpu.txt", Plain(4), 80, 24, soak::ListOrder::kByCpu},
      {"plain4_80x24_keys.txt", Plain(4), 80, 24, soak::ListOrder::kWorstFirst, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const soak::Screen screen = soak::DrawView(
        Frame(c.places, killed, slow),
        {.columns = c.columns, .rows = c.rows, .order = c.order, .keys_shown = c.keys, .unicode = false});
    ASSERT_EQ(screen.lines.size(), static_cast<std::size_t>(c.rows));
    for (const std::string& line : screen.lines)
      EXPECT_LE(Characters(line), static_cast<std::size_t>(c.columns));
    const std::string text = soak::ScreenText(screen);
    if (std::getenv("HEATSPINDLE_WRITE_FIXTURES") != nullptr) {
      std::ofstream(std::string(HEATSPINDLE_SOURCE_DIR) + "/tests/unit/soak/outputs/live_view/" + c.fixture)
          << text;
    }
    EXPECT_EQ(text, Fixture(c.fixture));
    // Every glyph marked, each with its processor's state.
    std::size_t failing = 0;
    for (const soak::Mark& mark : screen.marks) {
      const std::string& line = screen.lines[static_cast<std::size_t>(mark.row)];
      ASSERT_LT(static_cast<std::size_t>(mark.column), line.size());
      EXPECT_EQ(line[static_cast<std::size_t>(mark.column)], soak::StateGlyph(mark.state));
      failing += mark.state == soak::CellState::kFailing ? 1 : 0;
    }
    if (!screen.marks.empty()) {
      EXPECT_EQ(screen.marks.size(), c.places.size());
      EXPECT_EQ(failing, static_cast<std::size_t>(std::ranges::count_if(
                             c.places, [&](const soak::CpuPlace& p) { return killed.contains(p.os_cpu); })));
    }
  }
}

TEST(LiveView, BarsAreBlocksOnAUnicodeTerminal) {
  const soak::Screen screen =
      soak::DrawView(Frame(Plain(2), {}, {1}), {.columns = 80, .rows = 24, .unicode = true});
  const std::vector<std::string> lines = Lines(soak::ScreenText(screen));
  ASSERT_GT(lines.size(), 4U);
  // CPU 0: busy 99 %, at its group's median; CPU 1: busy 60 %, 82 % of it (the bars' sixth step of eight).
  EXPECT_EQ(lines[4], "0o██  1o▅▆");
}

TEST(LiveView, BeforeTheFirstSampleOnlyTheHeader) {
  soak::LiveFrame frame;
  frame.progress.duration = {.forever = true};
  const soak::Screen screen = soak::DrawView(frame, {.columns = 40, .rows = 5, .unicode = false});
  EXPECT_EQ(soak::ScreenText(screen),
            "Soak: 0 s so far, until stopped | nothin\n\n\n\no held  X failing  . not judged  ? incom\n");
}

// A wrong result puts its count in the header; none, no such line.
TEST(LiveView, TheHeaderCountsWrongResults) {
  soak::LiveFrame frame = Frame(Plain(2), {}, {});
  const auto header = [&frame] {
    return Lines(soak::ScreenText(soak::DrawView(frame, {.columns = 80, .rows = 24, .unicode = false})));
  };
  EXPECT_EQ(header()[3].rfind("Wrong results", 0), std::string::npos);
  frame.result = soak::samples::ResultOf(frame.result->info,
                                         {soak::samples::Held(0), soak::samples::ComputedWrong(1)}, Plain(2));
  EXPECT_EQ(header()[3], "Wrong results: 3 on 1 CPUs  Machine checks: 0 of cores, 0 of the node");
}

}  // namespace

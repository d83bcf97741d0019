// The live view's drawing at 192 processors (two packages of 48 SMT pairs),
// as its thread does it each interval: the frame copied, the screen drawn.
// At the 1 s interval its share of one CPU is the time per draw over 1 s:
// the goal is at most 0.2 % (2 ms a draw).

#include <benchmark/benchmark.h>

#include "soak/outputs/live_view.h"
#include "unit/soak/outputs/made_up_machines.h"
#include "unit/soak/sample_results.h"

namespace {

soak::LiveFrame Frame192() {
  const std::vector<soak::CpuPlace> places = made_up::SmtPairs(2, 48);
  std::vector<soak::CpuSummary> summaries;
  std::vector<soak::IntervalFigures> interval;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto cpu = static_cast<std::int32_t>(i);
    summaries.push_back(i % 37 == 5 ? soak::samples::Killed(cpu) : soak::samples::Held(cpu));
    soak::IntervalFigures row;
    row.cpu = cpu;
    row.t_s = 6;
    row.busy = 0.99 - 0.001 * static_cast<double>(i % 7);
    row.passes_per_s = 1.23e6 - 1e3 * static_cast<double>(i % 11);
    interval.push_back(row);
  }
  soak::LiveFrame frame;
  frame.result = soak::samples::ResultOf(soak::samples::TenSeconds(), summaries, places);
  frame.progress = {.elapsed_ms = 6000,
                    .duration = {false, 10000},
                    .holding = 186,
                    .total = 192,
                    .judged = true,
                    .hottest_c = 71.0,
                    .hottest_from = "coretemp Core 2"};
  frame.interval = interval;
  return frame;
}

void DrawAt192(benchmark::State& state) {
  const soak::LiveFrame kept = Frame192();
  const soak::ViewSettings settings{.columns = static_cast<int>(state.range(0)),
                                    .rows = static_cast<int>(state.range(1)),
                                    .order = soak::ListOrder::kWorstFirst,
                                    .keys_shown = false,
                                    .unicode = true};
  for (auto _ : state) {
    const soak::LiveFrame frame = kept;  // the view thread's copy
    benchmark::DoNotOptimize(soak::DrawView(frame, settings));
  }
}
BENCHMARK(DrawAt192)->Args({80, 24})->Args({160, 50})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

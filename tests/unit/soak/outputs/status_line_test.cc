#include "soak/outputs/status_line.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, Lines) {
  const soak::Duration ten_minutes{.milliseconds = 600'000};
  const soak::Duration forever{.forever = true};
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {soak::AnnouncementLine(
           {.cpus = {0, 1, 2, 3, 7}, .workers = 6, .duration = ten_minutes, .started_at = 1798416000}),
       "heatspindle-soak: soaking CPUs 0-3,7 (6 workers) for 10 min, until 2026-12-28 00:10:00 UTC"},
      {soak::AnnouncementLine({.cpus = {2}, .workers = 1, .duration = forever, .started_at = 0}),
       "heatspindle-soak: soaking CPU 2 (1 worker) until stopped"},
      {soak::StatusText({.elapsed_ms = 4400,
                         .duration = ten_minutes,
                         .holding = 3,
                         .total = 4,
                         .hottest_c = 71.4,
                         .hottest_from = "coretemp Core 2"}),
       "596 s left, 3 of 4 CPUs holding, hottest 71 C (coretemp Core 2)"},
      {soak::StatusText({.elapsed_ms = 700'000, .duration = ten_minutes, .holding = 4, .total = 4}),
       "0 s left, 4 of 4 CPUs holding"},
      {soak::StatusText({.elapsed_ms = 65'500, .duration = forever, .holding = 1, .total = 2}),
       "66 s so far, 1 of 2 CPUs holding"},
      {soak::StatusText(
           {.elapsed_ms = 0, .duration = ten_minutes, .holding = 4, .total = 4, .judged = false}),
       "600 s left, 4 of 4 CPUs holding (judged from the first interval)"},
      {soak::ShortfallLine({.cpu = "CPU 2 (kernel CPU 5)", .at_ms = 40'000, .reasons = {"first", "second"}}),
       "heatspindle-soak: CPU 2 (kernel CPU 5) fell short at 40 s: first: second"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

}  // namespace

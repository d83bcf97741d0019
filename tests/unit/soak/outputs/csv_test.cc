#include "soak/outputs/csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "unit/soak/sample_results.h"

namespace {

using soak::IntervalFigures;
namespace samples = soak::samples;

TEST(Csv, HeaderAndRows) {
  EXPECT_EQ(
      soak::CsvHeader(),
      "t_s,cpu,workers_running,pinned,busy,cpu_busy,steal,iowait,passes_per_s,temperature_c,frequency_mhz,"
      "throttle_count");
  IntervalFigures full;
  full.cpu = 3;
  full.t_s = 12.0004;
  full.busy = 0.98765;
  full.cpu_busy = 1;
  full.steal = 0.0123;
  full.iowait = 0;
  full.passes_per_s = 1234567.89;
  full.temperature_c = 61.25;
  full.frequency_mhz = 2400.5;
  full.throttle_count = 7;
  full.workers_running = 2;
  IntervalFigures bare;
  bare.t_s = 1;
  bare.workers_running = 0;
  bare.pinned = false;
  const std::vector<std::pair<IntervalFigures, std::string>> cases = {
      {full, "12.000,3,2,1,0.9877,1.0000,0.0123,0.0000,1234567.9,61.2,2400.5,7"},
      {bare, "1.000,0,0,0,,,,,,,,"},
  };
  for (const auto& [row, line] : cases) {
    EXPECT_EQ(soak::CsvRow(row), line);
    EXPECT_EQ(samples::Count(soak::CsvRow(row), ","), samples::Count(soak::CsvHeader(), ","));
  }
}

// The CSV output streams: its header at Open, each interval's rows as they
// come; a write that fails is told when it finishes, with the reason.
TEST(Csv, TheOutputWritesTheHeaderThenEachRowAsItComes) {
  const std::string path = ::testing::TempDir() + "/soak-csv-test.csv";
  IntervalFigures row;
  row.t_s = 2;
  const auto csv = soak::MakeCsvOutput("--csv", path);
  ASSERT_EQ(csv->Open(), std::nullopt);
  csv->Interval({row, row});
  const auto read = [&path] {
    std::string text(256, '\0');
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    text.resize(file ? std::fread(text.data(), 1, text.size(), file.get()) : 0);
    return text;
  };
  const std::string rows = soak::CsvHeader() + "\n" + soak::CsvRow(row) + "\n" + soak::CsvRow(row) + "\n";
  EXPECT_EQ(read(), rows);  // there before the soak ends
  csv->Interval({});
  EXPECT_EQ(csv->Finish(samples::ResultOf(samples::TenSeconds(), {})), std::nullopt);
  EXPECT_EQ(read(), rows);
  std::remove(path.c_str());

  const auto nowhere = soak::MakeCsvOutput("--csv", ::testing::TempDir() + "/no such folder/x.csv");
  EXPECT_NE(nowhere->Open(), std::nullopt);
  nowhere->Interval({row});  // writes nowhere
  EXPECT_EQ(nowhere->Finish(samples::ResultOf(samples::TenSeconds(), {})), std::nullopt);
#ifndef _WIN32
  const auto full = soak::MakeCsvOutput("--csv", "/dev/full");
  ASSERT_EQ(full->Open(), std::nullopt);
  full->Interval({row});
  EXPECT_EQ(full->Finish(samples::ResultOf(samples::TenSeconds(), {})),
            R"(heatspindle-soak: cannot write --csv "/dev/full": No space left on device)");
#endif
}

}  // namespace

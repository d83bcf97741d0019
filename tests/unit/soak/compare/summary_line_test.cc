#include "soak/compare/summary_line.h"

#include <gtest/gtest.h>

#include <string>

#include "soak/compare/reports.h"
#include "soak/outputs/message.h"
#include "unit/soak/compare/pod_list.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::NodeSummary;
using soak_test::PodList;
namespace samples = soak::samples;

// However many peer groups and however long the names, the comparison line
// stays within its limit, first in the message, and reads back.
TEST(ComparisonLine, StaysWithinItsLimitAndReadsBack) {
  soak::RunInfo info = samples::TenSeconds();
  info.machine.cpu_model = std::string(5000, 'M');
  info.machine.host = "h\"ost\n" + std::string(5000, 'h');
  std::vector<soak::CpuSummary> cpus;
  std::vector<soak::CpuPlace> places;
  for (std::int32_t cpu = 0; cpu < 64; ++cpu) {
    cpus.push_back(samples::Held(cpu));
    soak::CpuPlace place;
    place.core_type = "kind " + std::to_string(cpu % 20) + std::string(300, 'k');
    places.push_back(place);
  }
  const soak::SoakResult result = samples::ResultOf(info, cpus, places);
  const std::string line = soak::ComparisonLine(result);
  EXPECT_LE(line.size(), soak::kComparisonLineLimit);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const std::string message = soak::ShortMessage(result);
  EXPECT_LE(message.size(), 4096U);
  EXPECT_TRUE(message.starts_with(line + "\nVerdict: "));
  const auto read = soak::ReadSummaries(PodList({{"p", "n", message, false}}), "-");
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(read));
  const NodeSummary& node = std::get<std::vector<NodeSummary>>(read).at(0);
  EXPECT_EQ(node.verdict, "PASS");
  EXPECT_FALSE(node.group_rates.empty());
}

}  // namespace

#include "soak/compare/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(ParseCompareOptions, Table) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<double> gap;  // nothing: an error or help
    std::size_t inputs;
    std::vector<std::string> nodes = {};
  };
  const std::vector<Case> cases = {
      {{"a.json"}, 0.10, 1},
      {{"--max-node-gap", "5", "a.json", "-"}, 0.05, 2},
      {{"--max-node-gap=12.5%", "a.json"}, 0.125, 1},
      {{"--", "--odd-name.json"}, 0.10, 1},
      {{}, std::nullopt, 0},
      {{"--max-node-gap", "a.json"}, std::nullopt, 0},
      {{"--max-node-gap", "101", "a.json"}, std::nullopt, 0},
      {{"--max-node-gap"}, std::nullopt, 0},
      {{"--bogus", "a.json"}, std::nullopt, 0},
      {{"--nodes", "b,a", "--nodes=c,a", "-"}, 0.10, 1, {"b", "a", "c"}},
      {{"--nodes", "a,,b", "-"}, std::nullopt, 0},
      {{"--nodes=", "-"}, std::nullopt, 0},
      {{"--nodes"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = soak::ParseCompareOptions(c.arguments);
    const auto* options = std::get_if<soak::CompareOptions>(&parsed);
    ASSERT_EQ(options != nullptr, c.gap.has_value()) << testing::PrintToString(c.arguments);
    if (!options) continue;
    EXPECT_DOUBLE_EQ(options->max_node_gap, *c.gap);
    EXPECT_EQ(options->inputs.size(), c.inputs);
    EXPECT_EQ(options->nodes, c.nodes);
  }
  EXPECT_TRUE(std::holds_alternative<soak::CompareQuery>(soak::ParseCompareOptions({"a.json", "--help"})));
  const std::string help = soak::CompareHelpText();
  EXPECT_NE(help.find("[default: 10]"), std::string::npos);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80U) << line;
}

}  // namespace

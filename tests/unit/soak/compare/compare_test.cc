#include "soak/compare/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "soak/outputs/message.h"
#include "soak/outputs/report_json.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::NodeSummary;
namespace samples = soak::samples;

NodeSummary Node(std::string name, std::map<std::string, double> rates, std::string verdict = "PASS",
                 std::string kernel = "Linux 6.1.0-18-amd64", std::string model = "Example CPU") {
  NodeSummary node;
  node.node = std::move(name);
  node.cpu_model = std::move(model);
  node.kernel = std::move(kernel);
  node.verdict = std::move(verdict);
  for (const auto& [group, rate] : rates) node.group_cpus[group] = 4;
  node.group_rates = std::move(rates);
  return node;
}

NodeSummary Missing(std::string name) {
  NodeSummary node;
  node.node = std::move(name);
  node.problem = "no soak summary";
  return node;
}

TEST(CompareNodes, EachNodeAgainstItsGroup) {
  const std::string alone = "alone on its core";
  const std::string smt = "2 loaded SMT siblings";
  struct Expected {
    std::optional<double> relative;
    bool below, failed;
  };
  struct Case {
    std::string name;
    std::vector<NodeSummary> nodes;
    double gap;
    std::vector<Expected> rows;
    int status;
  };
  const std::vector<Case> cases = {
      {"one node a tenth and a half below",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 100}}), Node("c", {{alone, 85}})},
       0.10,
       {{1.0, false, false}, {1.0, false, false}, {0.85, true, false}},
       1},
      {"within the gap",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 100}}), Node("c", {{alone, 91}})},
       0.10,
       {{1.0, false, false}, {1.0, false, false}, {0.91, false, false}},
       0},
      {"a wider gap lets it pass",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 100}}), Node("c", {{alone, 85}})},
       0.20,
       {{1.0, false, false}, {1.0, false, false}, {0.85, false, false}},
       0},
      {"another kernel is a group of its own",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 100}}),
        Node("c", {{alone, 60}}, "PASS", "Linux 6.18.0")},
       0.10,
       {{1.0, false, false}, {1.0, false, false}, {1.0, false, false}},
       0},
      {"another CPU model too",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 50}}, "PASS", "Linux 6.1.0-18-amd64", "Other CPU")},
       0.10,
       {{1.0, false, false}, {1.0, false, false}},
       0},
      {"the lowest of its peer groups counts",
       {Node("a", {{alone, 100}, {smt, 60}}), Node("b", {{alone, 100}, {smt, 60}}),
        Node("c", {{alone, 101}, {smt, 30}})},
       0.10,
       {{1.0, false, false}, {1.0, false, false}, {0.5, true, false}},
       1},
      {"a failed soak, an incomplete one and a pod without a summary",
       {Node("a", {{alone, 100}}, "FAIL"), Node("b", {{alone, 100}}, "INCOMPLETE"), Missing("c")},
       0.10,
       {{1.0, false, true}, {1.0, false, false}, {std::nullopt, false, true}},
       1},
      {"no rate: not compared, not flagged",
       {Node("a", {}), Node("b", {{alone, 100}})},
       0.10,
       {{std::nullopt, false, false}, {1.0, false, false}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<soak::NodeRow> rows = soak::CompareNodes(c.nodes, c.gap);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].summary.node);
      ASSERT_EQ(rows[i].relative.has_value(), c.rows[i].relative.has_value());
      if (rows[i].relative) {
        EXPECT_NEAR(*rows[i].relative, *c.rows[i].relative, 1e-9);
      }
      EXPECT_EQ(rows[i].below, c.rows[i].below);
      EXPECT_EQ(rows[i].failed, c.rows[i].failed);
    }
    EXPECT_EQ(soak::ComparisonStatus(rows), c.status);
    // Every flagged node is named below the table with why.
    const std::string text = soak::ComparisonText(rows, c.gap);
    for (const soak::NodeRow& row : rows) {
      if (row.below) {
        EXPECT_NE(text.find(row.summary.node + ": "), std::string::npos) << text;
      }
    }
  }
}

// A pod list as kubectl gives it: the pod's node, its container's message.
std::string PodList(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& pods) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [name, node, message, last_state] : pods) {
    nlohmann::json terminated = {{"exitCode", 0}, {"message", message}};
    nlohmann::json status = {{"name", "soak"}};
    status[last_state ? "lastState" : "state"] = {{"terminated", terminated}};
    if (last_state) status["state"] = {{"running", nlohmann::json::object()}};
    nlohmann::json pod = {{"kind", "Pod"}};
    // Each field where kubectl's JSONPath names it.
    for (const auto& [path, value] :
         {std::pair{".metadata.name", nlohmann::json(name)},
          std::pair{".spec.nodeName", nlohmann::json(node)},
          std::pair{".status.containerStatuses", nlohmann::json::array({status})}}) {
      std::string pointer = path;
      std::ranges::replace(pointer, '.', '/');
      pod[nlohmann::json::json_pointer(pointer)] = value;
    }
    items.push_back(pod);
  }
  return nlohmann::json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}.dump();
}

TEST(ReadSummaries, ReportsAndPodLists) {
  const soak::SoakResult result =
      samples::ResultOf(samples::TenSeconds(), {samples::Held(0), samples::Held(1), samples::Killed(2)});
  const NodeSummary expected = soak::SummaryOf(result);
  ASSERT_EQ(expected.group_rates.size(), 1U);

  const auto from_report = soak::ReadSummaries(soak::ReportJson(result), "box1.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(from_report));
  const auto& reported = std::get<std::vector<NodeSummary>>(from_report);
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].node, "box1");
  EXPECT_EQ(reported[0].verdict, "FAIL");
  EXPECT_EQ(reported[0].kernel, "Linux 6.1.0-18-amd64");
  EXPECT_EQ(reported[0].group_rates, expected.group_rates);
  EXPECT_EQ(reported[0].group_cpus, expected.group_cpus);

  const std::string message = soak::ShortMessage(result);
  const auto from_pods = soak::ReadSummaries(
      PodList({{"soak-a", "node-1", message, false},
               {"soak-b", "node-2", message, true},
               {"soak-c", "node-3", "heatspindle-soak: could not run: no worker started\n", false},
               {"soak-d", "", "", false}}),
      "standard input");
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(from_pods));
  const auto& pods = std::get<std::vector<NodeSummary>>(from_pods);
  ASSERT_EQ(pods.size(), 4U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pods[i].node, "node-" + std::to_string(i + 1)) << "the pod's node, not the host in it";
    EXPECT_EQ(pods[i].verdict, "FAIL");
    EXPECT_EQ(pods[i].cpu_model, "Example CPU @ 2.40GHz");
    EXPECT_EQ(pods[i].group_rates, expected.group_rates);
    EXPECT_TRUE(pods[i].problem.empty());
  }
  EXPECT_EQ(pods[2].node, "node-3");
  EXPECT_NE(pods[2].problem.find("could not run: no worker started"), std::string::npos) << pods[2].problem;
  EXPECT_EQ(pods[3].node, "soak-d");
  EXPECT_FALSE(pods[3].problem.empty());

  for (const std::string bad :
       {"", "not json", "[1, 2]", R"({"kind": "Node"})", R"({"kind": "List", "items": []})"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(soak::ReadSummaries(bad, "x"))) << bad;
  }
}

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

TEST(ParseCompareOptions, Table) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<double> gap;  // nothing: an error or help
    std::size_t inputs;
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
  };
  for (const Case& c : cases) {
    const auto parsed = soak::ParseCompareOptions(c.arguments);
    const auto* options = std::get_if<soak::CompareOptions>(&parsed);
    ASSERT_EQ(options != nullptr, c.gap.has_value()) << testing::PrintToString(c.arguments);
    if (!options) continue;
    EXPECT_DOUBLE_EQ(options->max_node_gap, *c.gap);
    EXPECT_EQ(options->inputs.size(), c.inputs);
  }
  EXPECT_TRUE(std::holds_alternative<soak::CompareQuery>(soak::ParseCompareOptions({"a.json", "--help"})));
  const std::string help = soak::CompareHelpText();
  EXPECT_NE(help.find("[default: 10]"), std::string::npos);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80U) << line;
}

}  // namespace

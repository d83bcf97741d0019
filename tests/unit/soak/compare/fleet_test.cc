#include "soak/compare/fleet.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using soak::NodeSummary;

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

}  // namespace

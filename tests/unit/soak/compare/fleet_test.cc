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

// A node whose soak found the one before it ended without a verdict
// ("restarted", "killed"), or whose report is still running.
NodeSummary After(NodeSummary node, std::string previous) {
  if (previous == "running") {
    node.running = true;
  } else {
    node.previous_line = "the soak started at ... ended without a verdict: " + previous;
    node.previous = std::move(previous);
  }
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
    bool incomplete = false;
    std::string shown = "PASS";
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
       {{1.0, false, true, false, "FAIL"},
        {1.0, false, false, true, "INCOMPLETE"},
        {std::nullopt, false, true, false, "NONE"}},
       1},
      // A node without a PASS is never 0, however its rate compares.
      {"one soak stopped early",
       {Node("a", {{alone, 100}}, "INCOMPLETE")},
       0.10,
       {{1.0, false, false, true, "INCOMPLETE"}},
       4},
      {"a stopped soak beside a passing one",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 100}}, "INCOMPLETE")},
       0.10,
       {{1.0, false, false}, {1.0, false, false, true, "INCOMPLETE"}},
       4},
      {"the machine restarted under the soak before: failed, whatever this one's verdict",
       {Node("a", {{alone, 100}}), After(Node("b", {{alone, 100}}), "restarted"),
        After(Node("c", {{alone, 100}}, "INCOMPLETE"), "restarted")},
       0.10,
       {{1.0, false, false}, {1.0, false, true, false, "RESTARTED"}, {1.0, false, true, false, "RESTARTED"}},
       1},
      {"the soak before was killed: no PASS",
       {Node("a", {{alone, 100}}), After(Node("b", {{alone, 100}}), "killed")},
       0.10,
       {{1.0, false, false}, {1.0, false, false, true, "KILLED"}},
       4},
      {"a report still running: no PASS",
       {Node("a", {{alone, 100}}), After(Node("b", {{alone, 100}}, "INCOMPLETE"), "running")},
       0.10,
       {{1.0, false, false}, {1.0, false, false, true, "RUNNING"}},
       4},
      {"a failure wins over a restart before it, and over a node without a PASS",
       {After(Node("a", {{alone, 100}}, "FAIL"), "restarted"), After(Node("b", {{alone, 100}}), "killed")},
       0.10,
       {{1.0, false, true, false, "FAIL"}, {1.0, false, false, true, "KILLED"}},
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
      EXPECT_EQ(rows[i].incomplete, c.rows[i].incomplete);
      EXPECT_EQ(rows[i].shown, c.rows[i].shown);
    }
    EXPECT_EQ(soak::ComparisonStatus(rows), c.status);
    // Every flagged node, and every node without a PASS, is named below the
    // table with why; the count line counts those without a PASS.
    const std::string text = soak::ComparisonText(rows, c.gap);
    std::size_t incomplete = 0;
    for (const soak::NodeRow& row : rows) {
      incomplete += row.incomplete ? 1 : 0;
      if (row.below || row.shown != "PASS") {
        const std::string named = "\n" + row.summary.node + (row.shown == "NONE" ? " (" : ": ");
        EXPECT_NE(text.find(named), std::string::npos) << text;
      }
      if (!row.summary.previous_line.empty()) {
        EXPECT_NE(text.find(row.summary.previous_line), std::string::npos) << text;
      }
    }
    EXPECT_EQ(text.find(" without a PASS") != std::string::npos, incomplete > 0) << text;
    if (incomplete > 0) {
      EXPECT_NE(text.find(", " + std::to_string(incomplete) + " without a PASS\n"), std::string::npos)
          << text;
    }
  }
}

}  // namespace

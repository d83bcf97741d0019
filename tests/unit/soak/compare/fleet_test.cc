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

// A pod of `phase` whose soak has not ended, and a node a Job asked for.
NodeSummary Waiting(std::string name, std::string phase) {
  NodeSummary node;
  node.node = std::move(name);
  node.pod = "fleet-" + node.node;
  node.phase = std::move(phase);
  return node;
}

NodeSummary Asked(std::string name) {
  NodeSummary node;
  node.node = std::move(name);
  node.asked = true;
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
      // Alone in its group, a node is compared with no other: no "0.0 %".
      {"a group of one node",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 60}}, "PASS", "Linux 6.18.0")},
       0.10,
       {{1.0, false, false}, {1.0, false, false}},
       0},
      {"pods running and pending, and a node asked for with nothing left: no PASS",
       {Node("a", {{alone, 100}}), Node("b", {{alone, 100}}), Waiting("c", "Running"),
        Waiting("d", "Pending"), Asked("e")},
       0.10,
       {{1.0, false, false},
        {1.0, false, false},
        {std::nullopt, false, false, true, "RUNNING"},
        {std::nullopt, false, false, true, "PENDING"},
        {std::nullopt, false, false, true, "MISSING"}},
       4},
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
    // A node alone in its group shows no share against it ("0.0 %").
    for (const soak::NodeRow& row : rows) {
      if (row.fleet_nodes != 1) continue;
      const std::size_t line = text.find("\n" + row.summary.node + " ");
      ASSERT_NE(line, std::string::npos) << text;
      const std::string cells = text.substr(line + 1, text.find('\n', line + 1) - line - 1);
      EXPECT_EQ(cells.find('%'), std::string::npos) << cells;
    }
    if (incomplete > 0) {
      EXPECT_NE(text.find(", " + std::to_string(incomplete) + " without a PASS\n"), std::string::npos)
          << text;
    }
  }
}

// A pod of a node: its Job, when that Job's first pod was made and when it started.
NodeSummary Pod(std::string node, std::string verdict, std::string job, double created, double started,
                bool disrupted = false) {
  NodeSummary pod = Node(std::move(node), {{"alone on its core", 100}}, std::move(verdict));
  pod.pod = job + "-" + std::to_string(static_cast<int>(started));
  pod.job = std::move(job);
  pod.created = created;
  pod.started = started;
  pod.disrupted = disrupted;
  return pod;
}

TEST(PickNodes, TheNewestRunsPodOfEachNodeAndTheNodesAskedFor) {
  struct Case {
    std::string name;
    std::vector<NodeSummary> read;
    std::vector<std::string> asked;
    std::vector<std::string> picked;  // node: verdict or pod, in order
    int status;
  };
  NodeSummary report = Node("box1", {{"alone on its core", 100}});
  const std::vector<Case> cases = {
      {"an old run's FAIL and the new run's PASS: the new run's",
       {Pod("a", "FAIL", "old", 100, 110), Pod("b", "PASS", "new", 500, 510),
        Pod("a", "PASS", "new", 500, 505), Pod("c", "PASS", "new", 500, 520)},
       {},
       {"a:PASS", "b:PASS", "c:PASS"},
       0},
      // The run's time is its Job's first pod, not the pod's own start: a
      // pod of the old run started late counts for nothing.
      {"the run, then the start",
       {Pod("a", "PASS", "new", 500, 501), Pod("a", "FAIL", "old", 100, 900),
        Pod("a", "FAIL", "new", 600, 520), Pod("b", "PASS", "new", 500, 510)},
       {},
       {"a:new-520", "b:PASS"},
       1},
      {"a pod ended by a disruption is no row of its own",
       {Pod("a", "INCOMPLETE", "run", 500, 510, true), Pod("a", "PASS", "run", 500, 600),
        Pod("b", "PASS", "run", 500, 510)},
       {},
       {"a:PASS", "b:PASS"},
       0},
      {"nothing but a disrupted pod: the node is named, without a verdict",
       {Pod("a", "INCOMPLETE", "run", 500, 510, true), Pod("b", "PASS", "run", 500, 510)},
       {},
       {"a:MISSING", "b:PASS"},
       4},
      {"a Job whose pod is gone (its deadline passed)",
       {Asked("a"), Asked("b"), Pod("b", "PASS", "run", 500, 510)},
       {},
       {"a:MISSING", "b:PASS"},
       4},
      {"a FAIL beside a node without a verdict: 1",
       {Asked("a"), Pod("b", "FAIL", "run", 500, 510)},
       {},
       {"a:MISSING", "b:FAIL"},
       1},
      {"--nodes: those alone, in its order, one without anything named",
       {Pod("a", "PASS", "run", 500, 510), Pod("z", "FAIL", "run", 500, 510),
        Pod("b", "PASS", "run", 500, 510)},
       {"b", "c", "a"},
       {"b:PASS", "c:MISSING", "a:PASS"},
       4},
      {"reports are each a row, as read", {report, report}, {}, {"box1:PASS", "box1:PASS"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<NodeSummary> picked = soak::PickNodes(c.read, c.asked);
    const std::vector<soak::NodeRow> rows = soak::CompareNodes(picked, 0.10);
    std::vector<std::string> got;
    for (const soak::NodeRow& row : rows) {
      const bool by_pod = c.name == "the run, then the start";
      got.push_back(row.summary.node + ":" +
                    (by_pod && row.summary.node == "a" ? row.summary.pod : row.shown));
    }
    EXPECT_EQ(got, c.picked);
    EXPECT_EQ(soak::ComparisonStatus(rows), c.status);
    for (const soak::NodeRow& row : rows) {
      if (row.shown == "MISSING") {
        EXPECT_NE(
            soak::ComparisonText(rows, 0.10).find("\n" + row.summary.node + ": no pod and no report left"),
            std::string::npos);
      }
    }
  }
}

}  // namespace

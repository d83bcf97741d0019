#include "soak/compare/reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "soak/compare/fleet.h"
#include "soak/outputs/message.h"
#include "soak/outputs/report_json.h"
#include "unit/soak/compare/pod_list.h"
#include "unit/soak/sample_results.h"

namespace {

using soak::NodeSummary;
using soak_test::PodList;
namespace samples = soak::samples;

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

// What compare reads of a soak whose machine restarted under the soak before
// it, from its report and from its message; of a report still running; and
// of one that did not run.
TEST(ReadSummaries, TheSoakBeforeARunningReportAndOneThatDidNotRun) {
  soak::RunInfo info = samples::TenSeconds();
  info.previous = samples::Previous(soak::PreviousEnd::kRestarted);
  const soak::SoakResult result = samples::ResultOf(info, {samples::Held(0), samples::Held(1)});
  const std::string line = soak::PreviousLine(*info.previous);
  const auto read = [](const std::string& text) {
    auto summaries = soak::ReadSummaries(text, "x");
    EXPECT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(summaries));
    auto nodes = std::get<std::vector<NodeSummary>>(std::move(summaries));
    EXPECT_EQ(nodes.size(), 1U);
    return nodes.empty() ? NodeSummary{} : nodes[0];
  };
  const NodeSummary reported = read(soak::ReportJson(result));
  const NodeSummary messaged = read(PodList({{"soak-a", "node-1", soak::ShortMessage(result), false}}));
  for (const NodeSummary& node : {reported, messaged}) {
    EXPECT_EQ(node.verdict, "PASS");
    EXPECT_EQ(node.previous, "restarted");
    EXPECT_EQ(node.previous_line, line);
    EXPECT_FALSE(node.running);
    EXPECT_EQ(node.detail, soak::VerdictLine(result));
  }

  const NodeSummary running = read(soak::ReportJson(result, soak::ReportState::kRunning));
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.verdict, "INCOMPLETE");

  const NodeSummary not_run = read(soak::NotRunJson(
      {.line = "heatspindle-soak: could not run: x", .status = 3, .info = samples::TenSeconds()}));
  EXPECT_EQ(not_run.node, "box1");
  EXPECT_EQ(not_run.problem, "its soak did not run: heatspindle-soak: could not run: x");
}

// A pod's place in its fleet: its phase, its Job, its times, a disruption;
// a pod whose soak has not ended; a fleet's Job asking for its node.
TEST(ReadSummaries, PodsPlacesAndTheJobsNodes) {
  const std::string message =
      soak::ShortMessage(samples::ResultOf(samples::TenSeconds(), {samples::Held(0), samples::Held(1)}));
  const nlohmann::json evicted = {
      {"kind", "Pod"},
      {"metadata",
       {{"name", "fleet-a-x"},
        {"creationTimestamp", "2027-01-04T10:00:00Z"},
        {"labels", {{"batch.kubernetes.io/job-name", "fleet-a"}, {"job-name", "fleet-a"}}}}},
      {"spec", {{"nodeName", "node-a"}}},
      {"status",
       {{"phase", "Failed"},
        {"startTime", "2027-01-04T10:00:05Z"},
        {"conditions",
         {{{"type", "DisruptionTarget"}, {"status", "True"}, {"reason", "EvictionByEvictionAPI"}}}},
        {"containerStatuses",
         {{{"name", "heatspindle"},
           {"state", {{"terminated", {{"exitCode", 4}, {"message", message}}}}}}}}}}};
  nlohmann::json running = {
      {"kind", "Pod"},
      {"metadata", {{"name", "fleet-b-y"}, {"labels", {{"job-name", "fleet-b"}}}}},
      {"spec", {{"nodeName", "node-b"}}},
      {"status",
       {{"phase", "Running"},
        {"conditions", {{{"type", "DisruptionTarget"}, {"status", "False"}}}},
        {"containerStatuses", {{{"name", "heatspindle"}, {"state", {{"running", {}}}}}}}}}};
  nlohmann::json pending = {
      {"kind", "Pod"}, {"metadata", {{"name", "fleet-c-z"}}}, {"status", {{"phase", "Pending"}}}};
  nlohmann::json failed = pending;
  failed["status"]["phase"] = "Failed";
  const nlohmann::json job = {{"kind", "Job"},
                              {"metadata", {{"name", "fleet-d"}}},
                              {"spec",
                               {{"template",
                                 {{"spec",
                                   {{"affinity",
                                     {{"nodeAffinity",
                                       {{"requiredDuringSchedulingIgnoredDuringExecution",
                                         {{"nodeSelectorTerms",
                                           {{{"matchFields",
                                              {{{"key", "metadata.name"},
                                                {"operator", "In"},
                                                {"values", {"node-d"}}}}}}}}}}}}}}}}}}}}};
  nlohmann::json unpinned = job;
  unpinned["spec"]["template"]["spec"].erase("affinity");
  const nlohmann::json list = {{"kind", "List"},
                               {"items", {evicted, running, pending, failed, job, unpinned}}};
  const auto read = soak::ReadSummaries(list.dump(), "standard input");
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(read));
  const auto& nodes = std::get<std::vector<NodeSummary>>(read);
  ASSERT_EQ(nodes.size(), 5U);
  EXPECT_EQ(nodes[0].node, "node-a");
  EXPECT_EQ(nodes[0].verdict, "PASS");
  EXPECT_EQ(nodes[0].job, "fleet-a");
  EXPECT_EQ(nodes[0].phase, "Failed");
  EXPECT_TRUE(nodes[0].disrupted);
  EXPECT_DOUBLE_EQ(nodes[0].started - nodes[0].created, 5);
  EXPECT_DOUBLE_EQ(nodes[0].created, 1799056800);
  EXPECT_EQ(nodes[1].job, "fleet-b");
  EXPECT_FALSE(nodes[1].disrupted);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(nodes[i].phase, i == 1 ? "Running" : "Pending");
    EXPECT_TRUE(nodes[i].problem.empty()) << nodes[i].problem;
    EXPECT_TRUE(nodes[i].verdict.empty());
    EXPECT_FALSE(nodes[i].asked);
  }
  EXPECT_FALSE(nodes[3].problem.empty()) << "an ended pod without a summary";
  EXPECT_EQ(nodes[4].node, "node-d");
  EXPECT_EQ(nodes[4].job, "fleet-d");
  EXPECT_TRUE(nodes[4].asked);
  EXPECT_TRUE(nodes[4].pod.empty());
}

// A node whose CPU computed wrong: its report and its message both carry
// the count, and compare names it below the table.
TEST(ReadSummaries, WrongResultsFromTheReportAndTheMessage) {
  const soak::SoakResult result = samples::ResultOf(
      samples::TenSeconds(), {samples::Held(0), samples::ComputedWrong(1), samples::ComputedWrong(2)});
  const auto from_report = soak::ReadSummaries(soak::ReportJson(result), "box1.json");
  const auto from_pods = soak::ReadSummaries(
      PodList({{"soak-a", "node-1", soak::ShortMessage(result), false}}), "standard input");
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(from_report));
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSummary>>(from_pods));
  for (const auto* read : {&from_report, &from_pods}) {
    const NodeSummary& node = std::get<std::vector<NodeSummary>>(*read).at(0);
    EXPECT_EQ(node.wrong_results, 6u) << node.source;
    EXPECT_EQ(node.wrong_cpus, 2u) << node.source;
    const std::string text = soak::ComparisonText(soak::CompareNodes({node}, 0.05), 0.05);
    EXPECT_NE(text.find(node.node + ": computed a wrong result 6 times on 2 CPUs (" + node.source + ")\n"),
              std::string::npos)
        << text;
  }
  const auto held = soak::ReadSummaries(
      soak::ReportJson(samples::ResultOf(samples::TenSeconds(), {samples::Held(0)})), "box2.json");
  EXPECT_EQ(std::get<std::vector<NodeSummary>>(held).at(0).wrong_results, 0u);
  EXPECT_EQ(soak::ComparisonLine(samples::ResultOf(samples::TenSeconds(), {samples::Held(0)})).find("wrong"),
            std::string::npos);
}

}  // namespace

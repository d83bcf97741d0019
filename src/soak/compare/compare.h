#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/rules/result.h"

namespace soak {

/// What `heatspindle-soak compare` knows of one node's soak: from its JSON
/// report, or from the first line of its short message.
struct NodeSummary {
  std::string node;  // the host, or the pod's node
  std::string cpu_model;
  std::string kernel;   // the report's machine.os ("Linux 6.1.0-18-amd64")
  std::string verdict;  // "PASS", "FAIL", "INCOMPLETE"; empty: no summary
  // The median work rate (passes per second after the baseline) of its
  // processors in each peer group ("alone on its core"), and how many.
  std::map<std::string, double> group_rates;
  std::map<std::string, std::size_t> group_cpus;
  std::string source;   // the file, or "pod NAME"
  std::string problem;  // why there is no summary (empty when there is one)
};

/// The first line of the short message: "heatspindle-soak/1 " and a JSON
/// object of the node's summary (host, CPU model, kernel, verdict, each peer
/// group's median rate), at most kComparisonLineLimit bytes.
inline constexpr std::string_view kComparisonMarker = "heatspindle-soak/1 ";
inline constexpr std::size_t kComparisonLineLimit = 1536;
std::string ComparisonLine(const SoakResult& result);

/// The summary of a finished soak, as the comparison line carries it.
NodeSummary SummaryOf(const SoakResult& result);

/// The summaries in a JSON text: a soak report, or a Kubernetes pod list
/// (`kubectl get pods -o json`: a List or PodList, or one Pod) whose
/// containers' termination messages (state.terminated, else
/// lastState.terminated) start with the comparison line; a pod's node is
/// its .spec.nodeName. A pod without one gives a summary with its problem.
/// The reason when the text is neither.
std::variant<std::vector<NodeSummary>, std::string> ReadSummaries(std::string_view text,
                                                                  const std::string& source);

/// The default of --max-node-gap: nodes of one CPU model and kernel ran
/// within a few percent of each other's rate; a tenth below is a node apart.
inline constexpr double kDefaultMaxNodeGap = 0.10;

/// One node in the comparison.
struct NodeRow {
  NodeSummary summary;
  std::optional<double> rate;      // its largest peer group's median rate
  std::optional<double> relative;  // the lowest, over its peer groups, of its rate / its fleet group's median
  std::string group_name;          // the peer group of `rate`
  std::size_t fleet_nodes = 0;     // nodes of the same CPU model and kernel, itself included
  bool failed = false;             // its verdict is FAIL, or it has no summary
  bool below = false;              // relative below 1 - max_node_gap
};

/// Every node against the median of the nodes with the same CPU model and
/// the same kernel, per peer group: a node's relative rate is the lowest of
/// its groups' rates over the fleet group's median of that group's rates.
/// Rows in the order given.
std::vector<NodeRow> CompareNodes(const std::vector<NodeSummary>& nodes, double max_node_gap);

/// The table, a line for each flagged node, and the count line.
std::string ComparisonText(const std::vector<NodeRow>& rows, double max_node_gap);

/// 1 when a node failed or fell below its group, else 0.
int ComparisonStatus(const std::vector<NodeRow>& rows);

/// `heatspindle-soak compare [OPTION...] REPORT...`'s options.
struct CompareOptions {
  double max_node_gap = kDefaultMaxNodeGap;
  std::vector<std::string> inputs;  // files; "-": standard input
};
enum class CompareQuery { kHelp };
std::variant<CompareOptions, CompareQuery, std::string> ParseCompareOptions(
    const std::vector<std::string>& arguments);
std::string CompareHelpText();

}  // namespace soak

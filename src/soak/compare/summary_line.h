#pragma once

// The summary of a node's soak that the fleet's comparison reads, and the
// first line of the short message, which carries it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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
  std::string source;    // the file, or "pod NAME"
  std::string problem;   // why there is no summary (empty when there is one)
  bool running = false;  // its report is still "running": the soak runs, or ended without a verdict
  // How the soak before it at its report's path ended without a verdict
  // ("restarted", "killed"; empty: it did not), and the line that tells it.
  std::string previous, previous_line;
  std::string detail;  // its verdict line, where known
  // Of a pod (from a pod list; empty for a report): its node's place in the
  // fleet and its run. `pod` is its name, `phase` its status.phase, `job` the
  // Job it belongs to; `created` and `started` seconds since 1970 (0:
  // unknown); `disrupted` when the DisruptionTarget condition ended it (a
  // drain, a preemption, an eviction). `asked` marks no pod but a node that a
  // fleet's Job asks for (its pod may be gone: a Job past its deadline).
  std::string pod, phase, job;
  double created = 0, started = 0;
  bool disrupted = false;
  bool asked = false;
  // The wrong results its processors' checks found, all told, and on how many processors.
  std::uint64_t wrong_results = 0;
  std::size_t wrong_cpus = 0;
};

/// The first line of the short message: "heatspindle-soak/1 " and a JSON
/// object of the node's summary (host, CPU model, kernel, verdict, the soak
/// before it that ended without a verdict, the wrong results computed and on
/// how many processors where there were any, each peer group's median rate),
/// at most kComparisonLineLimit bytes.
inline constexpr std::string_view kComparisonMarker = "heatspindle-soak/1 ";
inline constexpr std::size_t kComparisonLineLimit = 1536;
std::string ComparisonLine(const SoakResult& result);

/// The summary of a finished soak, as the comparison line carries it.
NodeSummary SummaryOf(const SoakResult& result);

/// The longest of each text the comparison line carries, and of a pod's
/// message that the readers quote in its place.
inline constexpr std::size_t kComparisonFieldLimit = 160;

/// Each peer group's median rate and processor count into `summary`, from
/// (group, rate) of every processor with one.
void AddGroups(const std::vector<std::pair<std::string, double>>& rates, NodeSummary& summary);

}  // namespace soak

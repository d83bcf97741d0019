#include "soak/compare/fleet.h"

#include <algorithm>

#include "soak/rules/format.h"
#include "soak/rules/statistics.h"
#include "soak/rules/status.h"

namespace soak {
namespace {

std::string VerdictShown(const NodeSummary& node) {
  if (!node.problem.empty()) return "NONE";
  if (node.verdict == "FAIL") return "FAIL";
  if (node.previous == "restarted") return "RESTARTED";
  if (node.previous == "killed") return "KILLED";
  if (node.running) return "RUNNING";
  if (node.asked) return "MISSING";
  if (node.verdict.empty()) return node.phase == "Pending" ? "PENDING" : "RUNNING";
  return node.verdict;
}

// Why a node has no PASS, where its verdict alone does not say it.
std::string NoPassLine(const NodeSummary& node) {
  if (node.running)
    return node.node + ": its report is still running: the soak runs, or ended without a verdict (" +
           node.source + ")\n";
  if (node.asked)
    return node.node +
           ": no pod and no report left of its soak (its Job ended without one, or a disruption " +
           "ended its pod) (" + node.source + ")\n";
  if (node.verdict.empty())
    return node.node + ": its soak has not ended: pod " + node.phase + " (" + node.source + ")\n";
  return node.node + ": no PASS: " + (node.detail.empty() ? node.verdict : node.detail) + " (" + node.source +
         ")\n";
}

// When a pod's Job made its first pod, for each Job: its run's time.
std::map<std::string, double> RunTimes(const std::vector<NodeSummary>& read) {
  std::map<std::string, double> first;
  for (const NodeSummary& node : read) {
    if (node.pod.empty() || node.job.empty()) continue;
    const auto [at, made] = first.emplace(node.job, node.created);
    if (!made) at->second = std::min(at->second, node.created);
  }
  return first;
}

}  // namespace

std::vector<NodeSummary> PickNodes(const std::vector<NodeSummary>& read,
                                   const std::vector<std::string>& asked) {
  const std::map<std::string, double> runs = RunTimes(read);
  const auto run_of = [&runs](const NodeSummary& pod) {
    return pod.job.empty() ? pod.created : runs.at(pod.job);
  };
  // Each node's newest pod, and the nodes in the order they come.
  std::map<std::string, const NodeSummary*> newest;
  std::map<std::string, const NodeSummary*> asking;
  std::vector<const NodeSummary*> order;  // a report, or the first summary of a node's pods or Jobs
  for (const NodeSummary& node : read) {
    const bool pod = !node.pod.empty();
    if (!pod && !node.asked) {
      order.push_back(&node);
      continue;
    }
    if (!newest.contains(node.node) && !asking.contains(node.node)) order.push_back(&node);
    if (node.asked) {
      asking.emplace(node.node, &node);
      continue;
    }
    if (node.disrupted) {
      asking.emplace(node.node, &node);  // named, should nothing else be left of it
      continue;
    }
    const auto [at, first] = newest.emplace(node.node, &node);
    if (first) continue;
    const NodeSummary& kept = *at->second;
    if (std::pair{run_of(node), node.started} > std::pair{run_of(kept), kept.started}) at->second = &node;
  }
  std::vector<NodeSummary> picked;
  std::map<std::string, bool> shown;
  for (const NodeSummary* node : order) {
    const bool pod = !node->pod.empty() || node->asked;
    if (!pod) {
      picked.push_back(*node);
      continue;
    }
    if (shown[node->node]) continue;
    shown[node->node] = true;
    if (const auto found = newest.find(node->node); found != newest.end()) {
      picked.push_back(*found->second);
    } else {
      NodeSummary missing;
      missing.node = node->node;
      missing.asked = true;
      missing.source = asking.at(node->node)->source;
      picked.push_back(std::move(missing));
    }
  }
  if (asked.empty()) return picked;
  std::vector<NodeSummary> only;
  for (const std::string& name : asked) {
    bool seen = false;
    for (const NodeSummary& node : picked) {
      if (node.node != name) continue;
      only.push_back(node);
      seen = true;
    }
    if (!seen) {
      NodeSummary missing;
      missing.node = name;
      missing.asked = true;
      missing.source = "--nodes";
      only.push_back(std::move(missing));
    }
  }
  return only;
}

std::vector<NodeRow> CompareNodes(const std::vector<NodeSummary>& nodes, double max_node_gap) {
  std::vector<NodeRow> rows;
  // Each fleet group's (CPU model, kernel) rates, per peer group.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<double>>> fleet;
  std::map<std::pair<std::string, std::string>, std::size_t> fleet_nodes;
  for (const NodeSummary& node : nodes) {
    if (!node.problem.empty() || node.verdict.empty()) continue;  // no summary, or none yet
    const auto key = std::pair{node.cpu_model, node.kernel};
    ++fleet_nodes[key];
    for (const auto& [group, rate] : node.group_rates) fleet[key][group].push_back(rate);
  }
  for (const NodeSummary& node : nodes) {
    NodeRow row;
    row.summary = node;
    row.shown = VerdictShown(node);
    row.failed = row.shown == "NONE" || row.shown == "FAIL" || row.shown == "RESTARTED";
    row.incomplete = !row.failed && row.shown != "PASS";
    if (!node.problem.empty()) {
      rows.push_back(std::move(row));
      continue;
    }
    const auto key = std::pair{node.cpu_model, node.kernel};
    row.fleet_nodes = fleet_nodes[key];
    std::size_t most = 0;
    for (const auto& [group, rate] : node.group_rates) {
      const std::size_t cpus = node.group_cpus.contains(group) ? node.group_cpus.at(group) : 0;
      if (!row.rate || cpus > most) {
        row.rate = rate;
        row.group_name = group;
        most = cpus;
      }
      const double median = Median(fleet[key][group]);
      if (median <= 0) continue;
      const double relative = rate / median;
      if (!row.relative || relative < *row.relative) row.relative = relative;
    }
    row.below = row.relative && *row.relative < 1 - max_node_gap;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string ComparisonText(const std::vector<NodeRow>& rows, double max_node_gap) {
  std::vector<std::vector<std::string>> cells = {
      {"Node", "Verdict", "Passes/s", "Vs group", "Nodes", "CPU model", "Kernel"}};
  std::string below;
  std::size_t failed = 0, flagged = 0, incomplete = 0;
  for (const NodeRow& row : rows) {
    const NodeSummary& node = row.summary;
    failed += row.failed ? 1 : 0;
    flagged += row.below ? 1 : 0;
    incomplete += row.incomplete ? 1 : 0;
    if (!node.previous_line.empty())
      below += node.node + ": " + node.previous_line + " (" + node.source + ")\n";
    if (!node.problem.empty()) {
      cells.push_back({node.node.empty() ? "-" : node.node, "NONE", "-", "-", "-", "-", "-"});
      below += node.node + " (" + node.source + "): " + node.problem + "\n";
      continue;
    }
    if (node.running || (row.incomplete && node.verdict != "PASS")) below += NoPassLine(node);
    cells.push_back({node.node, row.shown, row.rate ? SiText(*row.rate) : "-",
                     row.relative && row.fleet_nodes > 1 ? PercentWithSign(*row.relative - 1) : "-",
                     row.fleet_nodes > 0 ? std::to_string(row.fleet_nodes) : "-",
                     node.cpu_model.empty() ? "-" : node.cpu_model, node.kernel.empty() ? "-" : node.kernel});
    if (row.below) {
      below += node.node + ": " + PercentWithSign(1 - *row.relative) + " below the median of its " +
               std::to_string(row.fleet_nodes) + " nodes of its CPU model and kernel (at most " +
               PercentWithSign(max_node_gap) + ")\n";
    }
    if (node.wrong_results > 0) {
      below +=
          node.node + ": computed a wrong result " +
          (node.wrong_results == 1 ? std::string("once") : std::to_string(node.wrong_results) + " times") +
          " on " + std::to_string(node.wrong_cpus) + (node.wrong_cpus == 1 ? " CPU" : " CPUs") + " (" +
          node.source + ")\n";
    }
    if (node.verdict == "FAIL") below += node.node + ": its soak failed (" + node.source + ")\n";
  }
  std::vector<std::size_t> widths;
  for (const auto& line : cells) {
    widths.resize(std::max(widths.size(), line.size()));
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string text;
  for (const auto& line : cells) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const std::string pad(widths[i] - line[i].size(), ' ');
      // Names and texts left-aligned, figures right-aligned.
      const bool left = i == 0 || i == 1 || i >= 5;
      out += (i > 0 ? "  " : "") + (left ? line[i] + (i + 1 == line.size() ? "" : pad) : pad + line[i]);
    }
    text += out + "\n";
  }
  if (!below.empty()) text += "\n" + below;
  text += "\n" + std::to_string(rows.size()) + (rows.size() == 1 ? " node: " : " nodes: ") +
          std::to_string(failed) + " failed, " + std::to_string(flagged) + " below their group" +
          (incomplete > 0 ? ", " + std::to_string(incomplete) + " without a PASS" : std::string()) + "\n";
  return text;
}

int ComparisonStatus(const std::vector<NodeRow>& rows) {
  if (std::ranges::any_of(rows, [](const NodeRow& row) { return row.failed || row.below; }))
    return kFellShort;
  if (std::ranges::any_of(rows, [](const NodeRow& row) { return row.incomplete; })) return kIncomplete;
  return kPassed;
}

}  // namespace soak

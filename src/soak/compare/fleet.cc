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
  return node.verdict;
}

}  // namespace

std::vector<NodeRow> CompareNodes(const std::vector<NodeSummary>& nodes, double max_node_gap) {
  std::vector<NodeRow> rows;
  // Each fleet group's (CPU model, kernel) rates, per peer group.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<double>>> fleet;
  std::map<std::pair<std::string, std::string>, std::size_t> fleet_nodes;
  for (const NodeSummary& node : nodes) {
    if (!node.problem.empty()) continue;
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
    if (node.running) {
      below += node.node + ": its report is still running: the soak runs, or ended without a verdict (" +
               node.source + ")\n";
    } else if (row.incomplete && node.verdict != "PASS") {
      below += node.node + ": no PASS: " + (node.detail.empty() ? node.verdict : node.detail) + " (" +
               node.source + ")\n";
    }
    cells.push_back({node.node, row.shown, row.rate ? SiText(*row.rate) : "-",
                     row.relative ? PercentWithSign(*row.relative - 1) : "-", std::to_string(row.fleet_nodes),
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

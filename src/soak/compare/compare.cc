#include "soak/compare/compare.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "soak/rules/format.h"
#include "soak/rules/statistics.h"
#include "soak/rules/thresholds.h"
#include "utf8.h"

namespace soak {
namespace {

using Json = nlohmann::ordered_json;

// The longest of each text the comparison line carries.
constexpr std::size_t kFieldLimit = 160;
constexpr std::size_t kMaxGroups = 8;

std::string Cut(const std::string& text, std::size_t limit) { return std::string(utf8::CutAt(text, limit)); }

// Each peer group's median rate, from (group, rate) of every processor with one.
void AddGroups(const std::vector<std::pair<std::string, double>>& rates, NodeSummary& summary) {
  std::map<std::string, std::vector<double>> by_group;
  for (const auto& [group, rate] : rates) by_group[group].push_back(rate);
  for (auto& [group, values] : by_group) {
    summary.group_cpus[group] = values.size();
    summary.group_rates[group] = Median(std::move(values));
  }
}

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The member that `path` names as kubectl's JSONPath does (".status.containerStatuses"),
// or null where an object on the way is missing.
const Json* At(const Json& object, std::string_view path) {
  const Json* at = &object;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '.'
    const std::string_view key = path.substr(0, path.find('.'));
    path.remove_prefix(key.size());
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

std::string TextAt(const Json& object, std::string_view path) {
  const Json* at = At(object, path);
  return at != nullptr && at->is_string() ? at->get<std::string>() : std::string();
}

std::optional<NodeSummary> FromLine(std::string_view message) {
  const std::string_view line = message.substr(0, message.find('\n'));
  if (!line.starts_with(kComparisonMarker)) return std::nullopt;
  const Json object = Json::parse(line.substr(kComparisonMarker.size()), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  NodeSummary summary;
  summary.node = Text(object, "host");
  summary.cpu_model = Text(object, "cpu_model");
  summary.kernel = Text(object, "kernel");
  summary.verdict = Text(object, "verdict");
  if (summary.verdict.empty()) return std::nullopt;
  const auto groups = object.find("groups");
  if (groups != object.end() && groups->is_array()) {
    for (const Json& group : *groups) {
      if (!group.is_object() || !group.contains("rate") || !group["rate"].is_number()) continue;
      const std::string name = Text(group, "group");
      summary.group_rates[name] = group["rate"].get<double>();
      summary.group_cpus[name] =
          group.contains("cpus") && group["cpus"].is_number_unsigned() ? group["cpus"].get<std::size_t>() : 0;
    }
  }
  return summary;
}

NodeSummary FromReport(const Json& report, const std::string& source) {
  NodeSummary summary;
  summary.source = source;
  summary.node = Text(report, "host");
  summary.verdict = Text(report, "verdict");
  if (const auto machine = report.find("machine"); machine != report.end() && machine->is_object()) {
    summary.cpu_model = Text(*machine, "cpu_model");
    summary.kernel = Text(*machine, "os");
  }
  std::vector<std::pair<std::string, double>> rates;
  if (const auto cpus = report.find("cpus"); cpus != report.end() && cpus->is_array()) {
    for (const Json& cpu : *cpus) {
      if (!cpu.is_object()) continue;
      const auto rate = cpu.find("later_passes_per_s");
      const auto peer = cpu.find("peer");
      if (rate == cpu.end() || !rate->is_number() || peer == cpu.end() || !peer->is_object()) continue;
      rates.emplace_back(Text(*peer, "group"), rate->get<double>());
    }
  }
  AddGroups(rates, summary);
  return summary;
}

// The summaries of a pod's containers; a pod with none gives one with the reason.
std::vector<NodeSummary> FromPod(const Json& pod, const std::string& source) {
  const std::string name = TextAt(pod, ".metadata.name");
  const std::string node = TextAt(pod, ".spec.nodeName");
  const std::string where = source + ": pod " + (name.empty() ? "(unnamed)" : name);
  std::vector<NodeSummary> found;
  std::string seen;  // what the containers said instead
  const Json* statuses = At(pod, ".status.containerStatuses");
  if (statuses != nullptr && statuses->is_array()) {
    for (const Json& container : *statuses) {
      for (const char* path : {".state.terminated.message", ".lastState.terminated.message"}) {
        const std::string message = TextAt(container, path);
        if (auto summary = FromLine(message)) {
          summary->source = where;
          if (!node.empty()) summary->node = node;
          found.push_back(std::move(*summary));
          break;
        }
        if (seen.empty() && !message.empty()) seen = Cut(message.substr(0, message.find('\n')), kFieldLimit);
      }
    }
  }
  if (found.empty()) {
    NodeSummary none;
    none.node = node.empty() ? name : node;
    none.source = where;
    none.problem = seen.empty() ? "no soak summary in its termination messages (not ended?)"
                                : "no soak summary: \"" + seen + "\"";
    found.push_back(std::move(none));
  }
  return found;
}

}  // namespace

NodeSummary SummaryOf(const SoakResult& result) {
  NodeSummary summary;
  summary.node = result.info.machine.host;
  summary.cpu_model = result.info.machine.cpu_model;
  summary.kernel = result.info.machine.os;
  summary.verdict = OutcomeName(result.overall);
  std::vector<std::pair<std::string, double>> rates;
  for (const CpuResult& cpu : result.cpus) {
    if (cpu.summary.later_rate) rates.emplace_back(cpu.verdict.peer.group, *cpu.summary.later_rate);
  }
  AddGroups(rates, summary);
  return summary;
}

std::string ComparisonLine(const SoakResult& result) {
  const NodeSummary summary = SummaryOf(result);
  // The groups of most processors first: those are kept where not all fit.
  std::vector<std::string> order;
  for (const auto& [group, count] : summary.group_cpus) order.push_back(group);
  std::ranges::stable_sort(order, [&](const std::string& a, const std::string& b) {
    return summary.group_cpus.at(a) > summary.group_cpus.at(b);
  });
  Json line = {{"host", Cut(summary.node, kFieldLimit)},
               {"cpu_model", Cut(summary.cpu_model, kFieldLimit)},
               {"kernel", Cut(summary.kernel, kFieldLimit)},
               {"verdict", summary.verdict},
               {"cpus", result.cpus.size()},
               {"groups", Json::array()}};
  const auto text = [&line] {
    return std::string(kComparisonMarker) + line.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // As many groups as fit, those of most processors first.
  for (std::size_t i = 0; i < order.size() && i < kMaxGroups; ++i) {
    line["groups"].push_back({{"group", Cut(order[i], kFieldLimit)},
                              {"cpus", summary.group_cpus.at(order[i])},
                              {"rate", summary.group_rates.at(order[i])}});
    if (text().size() > kComparisonLineLimit) {
      line["groups"].erase(line["groups"].size() - 1);
      break;
    }
  }
  return text();
}

std::variant<std::vector<NodeSummary>, std::string> ReadSummaries(std::string_view text,
                                                                  const std::string& source) {
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object())
    return source + " is not JSON: neither a soak report nor a pod list";
  if (Text(document, "schema") == "heatspindle-soak-report")
    return std::vector<NodeSummary>{FromReport(document, source)};
  const std::string kind = Text(document, "kind");
  if (kind == "Pod") return FromPod(document, source);
  if ((kind == "List" || kind == "PodList") && document.contains("items") && document["items"].is_array()) {
    std::vector<NodeSummary> summaries;
    for (const Json& item : document["items"]) {
      if (!item.is_object() || Text(item, "kind").empty() || Text(item, "kind") == "Pod") {
        for (NodeSummary& summary : FromPod(item, source)) summaries.push_back(std::move(summary));
      }
    }
    if (summaries.empty()) return source + " lists no pod";
    return summaries;
  }
  return source + " is neither a soak report nor a pod list (kubectl get pods -o json)";
}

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
    row.failed = !node.problem.empty() || node.verdict == "FAIL";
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
  std::size_t failed = 0, flagged = 0;
  for (const NodeRow& row : rows) {
    const NodeSummary& node = row.summary;
    failed += row.failed ? 1 : 0;
    flagged += row.below ? 1 : 0;
    if (!node.problem.empty()) {
      cells.push_back({node.node.empty() ? "-" : node.node, "NONE", "-", "-", "-", "-", "-"});
      below += node.node + " (" + node.source + "): " + node.problem + "\n";
      continue;
    }
    cells.push_back({node.node, node.verdict, row.rate ? SiText(*row.rate) : "-",
                     row.relative ? PercentWithSign(*row.relative - 1) : "-", std::to_string(row.fleet_nodes),
                     node.cpu_model.empty() ? "-" : node.cpu_model, node.kernel.empty() ? "-" : node.kernel});
    if (row.below) {
      below += node.node + ": " + PercentWithSign(1 - *row.relative) + " below the median of its " +
               std::to_string(row.fleet_nodes) + " nodes of its CPU model and kernel (at most " +
               PercentWithSign(max_node_gap) + ")\n";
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
          std::to_string(failed) + " failed, " + std::to_string(flagged) + " below their group\n";
  return text;
}

int ComparisonStatus(const std::vector<NodeRow>& rows) {
  return std::ranges::any_of(rows, [](const NodeRow& row) { return row.failed || row.below; }) ? 1 : 0;
}

std::variant<CompareOptions, CompareQuery, std::string> ParseCompareOptions(
    const std::vector<std::string>& arguments) {
  CompareOptions options;
  std::optional<std::string> problem;
  bool options_done = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (options_done || argument == "-" || !argument.starts_with("-")) {
      options.inputs.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_done = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") return CompareQuery::kHelp;
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    if (name != "--max-node-gap") {
      if (!problem) problem = "heatspindle-soak compare: unknown option \"" + name + "\"";
      continue;
    }
    std::optional<std::string> value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    }
    const auto share = value ? ParsePercent(*value) : std::nullopt;
    if (!share && !problem) {
      problem =
          value ? "heatspindle-soak compare: --max-node-gap \"" + *value +
                      "\" is not a percentage from 0 to 100"
                : std::string("heatspindle-soak compare: option \"--max-node-gap\" needs a value (PERCENT)");
    }
    if (share) options.max_node_gap = *share;
  }
  if (problem) return *problem;
  if (options.inputs.empty())
    return std::string(
        "heatspindle-soak compare: no REPORT given (a soak's --report file, or - for a pod list)");
  return options;
}

std::string CompareHelpText() {
  return R"(Usage: heatspindle-soak compare [OPTION...] REPORT...

Compares the soaks of a fleet: one row per node with its verdict and its work
rate against the median of the nodes with the same CPU model and the same
kernel, peer group by peer group (the lowest of its groups counts).

  REPORT  a soak's --report file (JSON), or a Kubernetes pod list
          (kubectl get pods -o json) whose containers' termination messages
          are the soaks' --message summaries, its node the pod's
          .spec.nodeName; - reads one from standard input

Options:
  --max-node-gap PERCENT
                how far a node's work rate may fall below its group's median
                [default: 10]
  -h, --help    print this help and exit

Exit status:
  0  every node passed and none fell below its group
  1  a node failed, fell below its group, or has no summary
  2  usage: a wrong command line, or a REPORT that cannot be read
  INCOMPLETE soaks are listed and compared, and fail nothing.

Example:
  kubectl get pods -n heatspindle -o json \
    -l app.kubernetes.io/instance=heatspindle-fleet | heatspindle-soak compare -
)";
}

}  // namespace soak

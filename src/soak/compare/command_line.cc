#include "soak/compare/command_line.h"

#include <algorithm>
#include <optional>

#include "soak/rules/thresholds.h"

namespace soak {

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
    if (name != "--max-node-gap" && name != "--nodes") {
      if (!problem) problem = "heatspindle-soak compare: unknown option \"" + name + "\"";
      continue;
    }
    std::optional<std::string> value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    }
    if (name == "--nodes") {
      // NODE,NODE...: no name empty; a name given twice counts once.
      bool empty = !value;
      for (std::size_t at = 0; value && at <= value->size();) {
        const std::size_t comma = std::min(value->find(',', at), value->size());
        const std::string node = value->substr(at, comma - at);
        empty = empty || node.empty();
        if (!node.empty() && std::ranges::find(options.nodes, node) == options.nodes.end())
          options.nodes.push_back(node);
        at = comma + 1;
      }
      if (empty && !problem) {
        problem =
            value ? "heatspindle-soak compare: --nodes \"" + *value +
                        "\" is not a list of node names (NODE,NODE...)"
                  : std::string("heatspindle-soak compare: option \"--nodes\" needs a value (NODE,NODE...)");
      }
      continue;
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
          (kubectl get jobs,pods -o json) whose containers' termination
          messages are the soaks' --message summaries, its node the pod's
          .spec.nodeName; - reads one from standard input. Of a node's
          pods, the newest run's counts (its Job's newest, then the pod
          started last); a pod ended by a disruption (DisruptionTarget)
          does not count

Options:
  --max-node-gap PERCENT
                how far a node's work rate may fall below its group's median
                [default: 10]
  --nodes NODE,NODE...
                the nodes asked for, alone: a node without a pod or report
                left is MISSING [default: those read, and the nodes of the
                fleet's Jobs in the list]
  -h, --help    print this help and exit

Verdicts: PASS, FAIL, INCOMPLETE (cut short, or a CPU disturbed from outside:
run it again), RESTARTED (the soak before it at its report's path ended when
the machine reset), KILLED (that soak was killed), RUNNING (a report of a soak
that has not ended, or a pod running), PENDING (a pod not started), MISSING (a
node asked for with no pod or report left), NONE (no summary: its soak did not
run). A line below the table tells why of each.

Exit status:
  0  every node has a PASS (its soak ran its whole time, every CPU passed) and
     none fell below its group
  1  a node failed (FAIL, RESTARTED), fell below its group, or has no summary
  2  usage: a wrong command line, or a REPORT that cannot be read
  4  no node failed, but a node has no PASS (INCOMPLETE, KILLED, RUNNING,
     PENDING, MISSING)

Example:
  kubectl get jobs,pods -n heatspindle -o json \
    -l app.kubernetes.io/instance=heatspindle-fleet | heatspindle-soak compare -
)";
}

}  // namespace soak

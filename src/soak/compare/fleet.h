#pragma once

// The fleet's comparison: every node's work rate against the nodes of its
// CPU model and kernel, the table of it and its exit status.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "soak/compare/summary_line.h"

namespace soak {

/// One node in the comparison.
struct NodeRow {
  NodeSummary summary;
  std::optional<double> rate;      // its largest peer group's median rate
  std::optional<double> relative;  // the lowest, over its peer groups, of its rate / its fleet group's median
  std::string group_name;          // the peer group of `rate`
  std::size_t fleet_nodes = 0;     // nodes of the same CPU model and kernel, itself included
  // Its verdict in the table: PASS, FAIL, INCOMPLETE, RESTARTED, KILLED,
  // RUNNING, PENDING, MISSING, NONE.
  std::string shown;
  bool failed = false;      // FAIL, RESTARTED, or an ended pod without a summary (NONE)
  bool incomplete = false;  // not failed, and no PASS either: INCOMPLETE, KILLED, RUNNING, PENDING, MISSING
  bool below = false;       // relative below 1 - max_node_gap
};

/// The summaries to compare, from those read (`read`, in their order) and
/// the nodes asked for (`asked`, --nodes: then those nodes alone). A report
/// is kept as it is. Of a node's pods, the newest run's is kept: its Job's
/// (the Job whose first pod was made last), then the pod that started last;
/// a pod that a disruption ended is left out (its Job runs the soak again;
/// where the machine restarted, the next soak there says so). A node asked
/// for, by `asked` or by a fleet's Job in the list, that has no pod or report
/// left is MISSING. Nodes in the order they first appear, those of `asked`
/// not seen after them.
std::vector<NodeSummary> PickNodes(const std::vector<NodeSummary>& read,
                                   const std::vector<std::string>& asked);

/// Every node against the median of the nodes with the same CPU model and
/// the same kernel, per peer group: a node's relative rate is the lowest of
/// its groups' rates over the fleet group's median of that group's rates.
/// Its verdict, the first that holds: NONE (an ended pod or a report without
/// a summary) and FAIL; RESTARTED where the soak before it at its report's
/// path ended in a reset (failed); KILLED where that soak was killed, RUNNING
/// for a report of a soak not ended or a pod running, PENDING for a pod not
/// started, MISSING for a node asked for with nothing left, and INCOMPLETE
/// (none of them a PASS); else PASS. Rows in the order given.
std::vector<NodeRow> CompareNodes(const std::vector<NodeSummary>& nodes, double max_node_gap);

/// The table, a line for each flagged node, and the count line; a node alone
/// in its group shows no share against it.
std::string ComparisonText(const std::vector<NodeRow>& rows, double max_node_gap);

/// 1 when a node failed or fell below its group; else 4 when a node has no
/// PASS; 0 only when every node passed.
int ComparisonStatus(const std::vector<NodeRow>& rows);

}  // namespace soak

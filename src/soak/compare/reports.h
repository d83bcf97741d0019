#pragma once

// The readers of `heatspindle-soak compare`'s inputs: soak reports and
// Kubernetes pod lists, as JSON.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/compare/summary_line.h"
#include "soak/rules/previous.h"

namespace soak {

/// What a soak report (`text`) says of the soak that wrote it, for the next
/// soak at its path: its state, run, start and last reading, and what it told
/// of the soak before it. Nothing for a text that is no soak report.
std::optional<FoundReport> ReadFoundReport(std::string_view text);

/// The summaries in a JSON text: a soak report, or a Kubernetes pod list
/// (`kubectl get pods -o json`: a List or PodList, or one Pod) whose
/// containers' termination messages (state.terminated, else
/// lastState.terminated) start with the comparison line; a pod's node is
/// its .spec.nodeName. A pod without one gives a summary with its problem,
/// or, while it is Pending or Running, with its phase. Each pod's summary
/// carries its phase, Job, times and disruption; a fleet's Job in the list
/// (`kubectl get jobs,pods -o json`) gives a summary that asks for its node.
/// The reason when the text is neither.
std::variant<std::vector<NodeSummary>, std::string> ReadSummaries(std::string_view text,
                                                                  const std::string& source);

}  // namespace soak

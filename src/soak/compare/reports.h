#pragma once

// The readers of `heatspindle-soak compare`'s inputs: soak reports and
// Kubernetes pod lists, as JSON.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/compare/summary_line.h"

namespace soak {

/// The summaries in a JSON text: a soak report, or a Kubernetes pod list
/// (`kubectl get pods -o json`: a List or PodList, or one Pod) whose
/// containers' termination messages (state.terminated, else
/// lastState.terminated) start with the comparison line; a pod's node is
/// its .spec.nodeName. A pod without one gives a summary with its problem.
/// The reason when the text is neither.
std::variant<std::vector<NodeSummary>, std::string> ReadSummaries(std::string_view text,
                                                                  const std::string& source);

}  // namespace soak

#pragma once

// The command line of `heatspindle-soak compare`: its options and its help.

#include <string>
#include <variant>
#include <vector>

namespace soak {

/// The default of --max-node-gap: nodes of one CPU model and kernel ran
/// within a few percent of each other's rate; a tenth below is a node apart.
inline constexpr double kDefaultMaxNodeGap = 0.10;

/// `heatspindle-soak compare [OPTION...] REPORT...`'s options.
struct CompareOptions {
  double max_node_gap = kDefaultMaxNodeGap;
  std::vector<std::string> inputs;  // files; "-": standard input
  std::vector<std::string> nodes;   // --nodes: the nodes asked for, alone; empty: those read
};
enum class CompareQuery { kHelp };
std::variant<CompareOptions, CompareQuery, std::string> ParseCompareOptions(
    const std::vector<std::string>& arguments);
std::string CompareHelpText();

}  // namespace soak

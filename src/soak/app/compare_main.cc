#include "soak/app/compare_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "soak/compare/command_line.h"
#include "soak/compare/fleet.h"
#include "soak/compare/reports.h"
#include "soak/outputs/print.h"
#include "soak/rules/status.h"

namespace soak {
namespace {

// The whole of `path` ("-": standard input), or the reason it cannot be read.
std::variant<std::string, std::string> ReadWhole(const std::string& path) {
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
  std::string text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  if (file != stdin) std::fclose(file);
  if (failed) return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(error));
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

int Usage(const std::string& line) {
  PrintError(line);
  return kUsage;
}

}  // namespace

int CompareMain(const std::vector<std::string>& arguments) {
  const auto parsed = ParseCompareOptions(arguments);
  if (std::holds_alternative<CompareQuery>(parsed)) {
    const std::string text = CompareHelpText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? kPassed : kCouldNotRun;
  }
  if (const auto* problem = std::get_if<std::string>(&parsed)) return Usage(*problem);
  const auto& options = std::get<CompareOptions>(parsed);
  std::vector<NodeSummary> nodes;
  for (const std::string& input : options.inputs) {
    const std::string name = input == "-" ? "standard input" : input;
    auto text = ReadWhole(input);
    if (text.index() == 1)
      return Usage("heatspindle-soak compare: cannot read " + name + ": " + std::get<1>(text));
    auto read = ReadSummaries(std::get<0>(text), name);
    if (const auto* problem = std::get_if<std::string>(&read))
      return Usage("heatspindle-soak compare: " + *problem);
    for (NodeSummary& node : std::get<std::vector<NodeSummary>>(read)) nodes.push_back(std::move(node));
  }
  const std::vector<NodeRow> rows = CompareNodes(PickNodes(nodes, options.nodes), options.max_node_gap);
  PrintLines(ComparisonText(rows, options.max_node_gap));
  return ComparisonStatus(rows);
}

}  // namespace soak

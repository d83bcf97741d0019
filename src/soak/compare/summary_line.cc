#include "soak/compare/summary_line.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "soak/rules/statistics.h"
#include "utf8.h"

namespace soak {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxGroups = 8;

std::string Cut(const std::string& text, std::size_t limit) { return std::string(utf8::CutAt(text, limit)); }

}  // namespace

void AddGroups(const std::vector<std::pair<std::string, double>>& rates, NodeSummary& summary) {
  std::map<std::string, std::vector<double>> by_group;
  for (const auto& [group, rate] : rates) by_group[group].push_back(rate);
  for (auto& [group, values] : by_group) {
    summary.group_cpus[group] = values.size();
    summary.group_rates[group] = Median(std::move(values));
  }
}

NodeSummary SummaryOf(const SoakResult& result) {
  NodeSummary summary;
  summary.node = result.info.machine.host;
  summary.cpu_model = result.info.machine.cpu_model;
  summary.kernel = result.info.machine.os;
  summary.verdict = OutcomeName(result.overall);
  if (result.info.previous) {
    summary.previous = PreviousEndName(result.info.previous->end);
    summary.previous_line = PreviousLine(*result.info.previous);
  }
  std::vector<std::pair<std::string, double>> rates;
  for (const CpuResult& cpu : result.cpus) {
    if (cpu.summary.later_rate) rates.emplace_back(cpu.verdict.peer.group, *cpu.summary.later_rate);
    if (cpu.summary.checks && cpu.summary.checks->mismatches > 0) {
      summary.wrong_results += cpu.summary.checks->mismatches;
      ++summary.wrong_cpus;
    }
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
  Json line = {{"host", Cut(summary.node, kComparisonFieldLimit)},
               {"cpu_model", Cut(summary.cpu_model, kComparisonFieldLimit)},
               {"kernel", Cut(summary.kernel, kComparisonFieldLimit)},
               {"verdict", summary.verdict},
               {"cpus", result.cpus.size()}};
  if (!summary.previous.empty())
    line["previous"] = {{"end", summary.previous},
                        {"line", Cut(summary.previous_line, kComparisonFieldLimit)}};
  if (summary.wrong_results > 0)
    line["wrong"] = {{"results", summary.wrong_results}, {"cpus", summary.wrong_cpus}};
  line["groups"] = Json::array();
  const auto text = [&line] {
    return std::string(kComparisonMarker) + line.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // As many groups as fit, those of most processors first.
  for (std::size_t i = 0; i < order.size() && i < kMaxGroups; ++i) {
    line["groups"].push_back({{"group", Cut(order[i], kComparisonFieldLimit)},
                              {"cpus", summary.group_cpus.at(order[i])},
                              {"rate", summary.group_rates.at(order[i])}});
    if (text().size() > kComparisonLineLimit) {
      line["groups"].erase(line["groups"].size() - 1);
      break;
    }
  }
  return text();
}

}  // namespace soak

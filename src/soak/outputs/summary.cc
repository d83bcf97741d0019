#include "soak/outputs/summary.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "soak/outputs/print.h"
#include "soak/rules/format.h"

namespace soak {
namespace {

std::string HeaderLine(const RunInfo& info) {
  const std::string planned =
      info.planned.forever ? "until stopped"
                           : "of " + SecondsText(static_cast<double>(info.planned.milliseconds) / 1000);
  std::string baseline = "the default baseline";
  if (info.thresholds.baseline && !info.thresholds.baseline->forever) {
    baseline = "the first " + SecondsText(static_cast<double>(info.thresholds.baseline->milliseconds) / 1000);
  }
  const double window_s = static_cast<double>(WindowOf(info.thresholds).milliseconds) / 1000;
  return "Host: " + info.machine.host + "   Ran: " + SecondsText(info.ran_s) + " " + planned + " (every " +
         (info.interval_ms < 1000 ? std::to_string(info.interval_ms) + " ms"
                                  : SecondsText(static_cast<double>(info.interval_ms) / 1000)) +
         ")   Thresholds: busy >= " + ThresholdText(info.thresholds.min_busy) + " in every " +
         SecondsText(window_s) + ", passes/s down <= " + ThresholdText(info.thresholds.max_rate_drop) +
         " from " + baseline + ", <= " + ThresholdText(info.thresholds.max_peer_gap) + " below peers";
}

template <typename T, typename Format>
std::string OrDash(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string("-");
}

// The rows of the table, the header first; a cell is right-aligned but for
// the last column.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      const std::string pad(widths[i] - row[i].size(), ' ');
      line += i + 1 == row.size() ? row[i] : pad + row[i];
    }
    text += line + "\n";
  }
  return text;
}

class Summary final : public Output {
 public:
  std::optional<std::string> Finish(const SoakResult& result) override {
    PrintLines(SummaryText(result));
    return std::nullopt;
  }
};

}  // namespace

std::string SummaryText(const SoakResult& result) {
  const RunInfo& info = result.info;
  std::vector<std::vector<std::string>> rows = {{"CPU", "Index", "Workers", "Busy %", "Low win %", "Steal %",
                                                 "Passes/s p5", "p50", "p95", "Peer gap %", "Hottest C",
                                                 "Lowest MHz", "Throttle", "Wrong", "Verdict", "Not judged"}};
  for (const CpuResult& cpu : result.cpus) {
    const CpuSummary& s = cpu.summary;
    const auto rate = [&](double Quantiles::*field) {
      return s.rate ? SiText((*s.rate).*field) : std::string("-");
    };
    std::string not_judged;
    for (const RuleResult& rule : cpu.verdict.rules) {
      if (rule.status == RuleStatus::kNotJudged) not_judged += (not_judged.empty() ? "" : ",") + rule.rule;
    }
    const std::optional<double> low =
        s.lowest_busy_window ? std::optional(s.lowest_busy_window->value) : std::nullopt;
    rows.push_back({cpu.place.os_cpu >= 0 ? std::to_string(cpu.place.os_cpu) : std::to_string(s.cpu),
                    std::to_string(s.cpu), std::to_string(s.workers), OrDash(s.busy, PercentText),
                    OrDash(low, PercentText), OrDash(s.steal, PercentText), rate(&Quantiles::p5),
                    rate(&Quantiles::p50), rate(&Quantiles::p95), OrDash(cpu.verdict.peer.gap, PercentText),
                    OrDash(s.hottest_c, [](double c) { return FixedText(c, 1); }),
                    OrDash(s.lowest_mhz, [](double mhz) { return FixedText(mhz, 0); }),
                    OrDash(s.throttle_events, [](std::uint64_t n) { return std::to_string(n); }),
                    s.checks && (s.checks->checks > 0 || s.checks->mismatches > 0)
                        ? std::to_string(s.checks->mismatches)
                        : std::string("-"),
                    OutcomeName(cpu.verdict.state), not_judged.empty() ? "-" : not_judged});
  }
  std::string text = HeaderLine(info) + "\n";
  // The node's machine checks belong to no processor of the table: the header's.
  for (const std::string& line : NodeMachineCheckLines(result)) text += "Node: " + line + "\n";
  text += "\n" + Table(rows);

  std::string below;
  for (const std::string& line : ReasonLines(result)) below += line + "\n";
  for (const std::string& line : NotJudgedLines(result)) below += line + "\n";
  for (const std::string& note : info.notes) below += "Not loaded: " + note + "\n";
  // The throttle count's absence is told by its rule, as not judged.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> sources = {
      {{"steal", &info.times_reasons.steal},
       {"iowait", &info.times_reasons.iowait},
       {"temperature", &info.temperature_reason},
       {"frequency", &info.frequency_reason}}};
  for (const auto& [name, reason] : sources) {
    if (*reason) below += "No " + std::string(name) + ": " + **reason + "\n";
  }
  if (!below.empty()) text += "\n" + below;
  return text + "\n" + VerdictLine(result) + "\n";
}

std::unique_ptr<Output> MakeSummaryOutput(std::string_view /*option*/, const std::string& /*path*/) {
  return std::make_unique<Summary>();
}

}  // namespace soak

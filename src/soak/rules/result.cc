#include "soak/rules/result.h"

#include <algorithm>
#include <utility>

#include "soak/rules/format.h"

namespace soak {
namespace {

std::string CpusText(std::size_t count) { return count == 1 ? "CPU" : "CPUs"; }

std::size_t CountOf(const SoakResult& result, Outcome state) {
  return static_cast<std::size_t>(std::ranges::count_if(
      result.cpus, [state](const CpuResult& cpu) { return cpu.verdict.state == state; }));
}

std::string NotJudgedText(const SoakResult& result) {
  if (result.not_judged.empty()) return {};
  std::string names;
  for (const std::string& rule : result.not_judged) names += (names.empty() ? "" : ", ") + rule;
  const std::size_t count = result.not_judged.size();
  return "; " + std::to_string(count) + (count == 1 ? " rule" : " rules") + " not judged (" + names + ")";
}

std::string PlannedText(const RunInfo& info) {
  return info.planned.forever ? std::string()
                              : " of " + SecondsText(static_cast<double>(info.planned.milliseconds) / 1000);
}

// The stretches the soak did not watch: alike on every processor, as each
// sample reads them all.
std::optional<std::string> UnwatchedLine(const SoakResult& result) {
  for (const CpuResult& cpu : result.cpus) {
    if (cpu.summary.unwatched) return UnwatchedText(*cpu.summary.unwatched);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CutShort(const RunInfo& info) {
  const std::string ran = SecondsText(info.ran_s) + PlannedText(info);
  if (info.load_ended) return "the load ended (" + *info.load_ended + ") after " + ran;
  if (info.stopped_by && !info.planned.forever)
    return "stopped early by " + *info.stopped_by + " after " + ran;
  return std::nullopt;
}

SoakResult MakeResult(RunInfo info, const std::vector<CpuSummary>& summaries,
                      const std::vector<CpuPlace>& places, const std::vector<std::vector<PlotPoint>>& series,
                      const SoakEnd& end) {
  SoakVerdict verdict = JudgeSoak(summaries, places, info.thresholds, end);
  return MakeResult(std::move(info), summaries, places, series, verdict);
}

SoakResult MakeResult(RunInfo info, const std::vector<CpuSummary>& summaries,
                      const std::vector<CpuPlace>& places, const std::vector<std::vector<PlotPoint>>& series,
                      const SoakVerdict& verdict) {
  SoakResult result;
  result.info = std::move(info);
  for (std::size_t i = 0; i < summaries.size(); ++i)
    result.cpus.push_back({summaries[i], i < places.size() ? places[i] : CpuPlace{}, verdict.cpus[i],
                           i < series.size() ? series[i] : std::vector<PlotPoint>{}});
  result.overall = verdict.overall;
  result.not_judged = verdict.not_judged;
  result.machine_checks = verdict.machine_checks;
  result.machine_checks_unread = verdict.machine_checks_unread;
  result.machine_checks_source = verdict.machine_checks_source;
  result.node_machine_checks_fail = verdict.node_machine_checks_fail;
  return result;
}

std::string VerdictLine(const SoakResult& result) {
  const RunInfo& info = result.info;
  const std::size_t total = result.cpus.size();
  const std::string ran = SecondsText(info.ran_s);
  const std::string of_total = " of " + std::to_string(total) + " " + CpusText(total);
  const std::optional<std::string> cut = CutShort(info);
  const std::optional<std::string> gap = UnwatchedLine(result);
  switch (result.overall) {
    case Outcome::kPass: {
      std::string line = "Verdict: PASS - " + std::to_string(total) + of_total + " held for " + ran;
      if (info.planned.forever && info.stopped_by) line += " until stopped by " + *info.stopped_by;
      return line + NotJudgedText(result);
    }
    case Outcome::kIncomplete: {
      // Held: watched over at least one interval and failed nothing; the
      // others were never watched, so they neither held nor failed.
      const auto unwatched =
          static_cast<std::size_t>(std::ranges::count_if(result.cpus, [&info](const CpuResult& cpu) {
            return cpu.verdict.state == Outcome::kIncomplete &&
                   !WatchedAnInterval(cpu.summary, info.interval_ms);
          }));
      const std::size_t held = CountOf(result, Outcome::kIncomplete) - unwatched;
      std::string line = "Verdict: INCOMPLETE - ";
      // Disturbed from outside in a soak that ran its time: no verdict on those processors.
      const auto disturbed =
          static_cast<std::size_t>(std::ranges::count_if(result.cpus, [](const CpuResult& cpu) {
            return std::ranges::any_of(cpu.verdict.rules,
                                       [](const RuleResult& rule) { return rule.Disturbed(); });
          }));
      if (disturbed > 0 && !cut && !gap && unwatched == 0) {
        line += std::to_string(disturbed) + of_total + " disturbed from outside in " + ran +
                ", no verdict on " + (disturbed == 1 ? "it" : "them");
        if (const std::size_t passed = CountOf(result, Outcome::kPass); passed > 0)
          line += "; " + std::to_string(passed) + " held";
        return line + NotJudgedText(result);
      }
      if (cut || unwatched == 0) {
        if (cut || !gap) line += cut.value_or("cut short after " + ran) + "; ";
        if (gap) line += *gap + "; ";
        line += std::to_string(held) + of_total + (gap ? " held while watched" : " held until then");
        if (unwatched > 0) line += "; " + std::to_string(unwatched) + " not watched over a whole interval";
      } else {
        line += std::to_string(unwatched) + of_total + " not watched over a whole interval in " + ran;
        if (gap) line += "; " + *gap;
        if (held > 0) line += "; " + std::to_string(held) + " held";
      }
      return line + NotJudgedText(result);
    }
    case Outcome::kFail:
      break;
  }
  std::vector<std::string> why;
  if (cut) why.push_back(*cut);
  if (gap) why.push_back(*gap);
  if (total == 0) why.emplace_back("no CPU was judged");
  if (const std::size_t failing = CountOf(result, Outcome::kFail); failing > 0)
    why.push_back(std::to_string(failing) + of_total + " fell short");
  if (result.node_machine_checks_fail) {
    const std::size_t node = NodeMachineCheckLines(result).size();
    why.push_back(std::to_string(node) + (node == 1 ? " machine check" : " machine checks") + " of the node");
  }
  std::string line = "Verdict: FAIL - ";
  for (std::size_t i = 0; i < why.size(); ++i) line += (i > 0 ? "; " : "") + why[i];
  return line;
}

std::vector<std::string> NodeMachineCheckLines(const SoakResult& result) {
  std::vector<std::string> lines;
  for (const MachineCheck& check : result.machine_checks) {
    if (check.scope != MachineCheckScope::kNode && check.cpu) continue;
    std::string line = MachineCheckText(check);
    if (check.record.os_cpu >= 0) {
      line += " read by kernel CPU " + std::to_string(check.record.os_cpu);
    } else if (check.record.apic_id) {
      line += " read by the processor of APIC ID " + std::to_string(*check.record.apic_id);
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> ReasonLines(const SoakResult& result) {
  std::vector<std::string> lines;
  for (const CpuResult& cpu : result.cpus) {
    for (const std::string& reason : cpu.verdict.Reasons())
      lines.push_back(CpuNameWithCore(cpu.summary.cpu, cpu.place) + ": " + reason);
  }
  return lines;
}

std::vector<std::string> NotJudgedLines(const SoakResult& result) {
  std::vector<std::string> lines;
  for (const std::string& rule : result.not_judged) {
    std::vector<std::pair<const CpuResult*, std::string>> where;
    for (const CpuResult& cpu : result.cpus) {
      for (const RuleResult& judged : cpu.verdict.rules) {
        if (judged.rule == rule && judged.status == RuleStatus::kNotJudged)
          where.emplace_back(&cpu, judged.detail);
      }
    }
    const bool alike =
        where.size() == result.cpus.size() &&
        std::ranges::all_of(where, [&](const auto& entry) { return entry.second == where[0].second; });
    if (alike && result.cpus.size() > 1) {
      lines.push_back("Not judged on any CPU: " + rule + ": " + where[0].second);
      continue;
    }
    for (const auto& [cpu, why] : where)
      lines.push_back("Not judged on " + CpuName(cpu->summary.cpu, cpu->place) + ": " + rule + ": " + why);
  }
  return lines;
}

}  // namespace soak

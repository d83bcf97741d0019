#include "soak/outputs/junit.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "soak/outputs/xml.h"
#include "soak/rules/format.h"
#include "soak/rules/status.h"

namespace soak {
namespace {

// The properties of the suite or of a case; a figure that is missing is left out.
class Properties {
 public:
  void Add(std::string_view name, std::string value) { entries_.emplace_back(name, std::move(value)); }
  void Add(std::string_view name, double value) { Add(name, ShortestText(value)); }
  template <typename T>
  void Add(std::string_view name, const std::optional<T>& value) {
    if (value) Add(name, *value);
  }
  void AddCount(std::string_view name, std::uint64_t value) { Add(name, std::to_string(value)); }

  std::string Xml(std::string_view indent) const {
    if (entries_.empty()) return {};
    std::string xml = std::string(indent) + "<properties>\n";
    for (const auto& [name, value] : entries_)
      xml += std::string(indent) + "  " + Tag("property", {{"name", name}, {"value", value}});
    return xml + std::string(indent) + "</properties>\n";
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

std::string Seconds(double seconds) { return FixedText(seconds, 3); }

std::string SuiteName(const RunInfo& info) {
  std::string name = "heatspindle-soak";
  for (const std::string& argument : info.mode_arguments) name += " " + argument;
  return name;
}

Properties SuiteProperties(const SoakResult& result) {
  const RunInfo& info = result.info;
  const Thresholds& thresholds = info.thresholds;
  Properties properties;
  properties.Add("verdict", OutcomeName(result.overall));
  properties.Add("verdict_line", VerdictLine(result));
  properties.Add("min_busy", thresholds.min_busy);
  properties.Add("max_rate_drop", thresholds.max_rate_drop);
  properties.Add("max_peer_gap", thresholds.max_peer_gap);
  if (thresholds.baseline && !thresholds.baseline->forever)
    properties.Add("baseline_s", static_cast<double>(thresholds.baseline->milliseconds) / 1000);
  properties.Add("window_s", static_cast<double>(WindowOf(thresholds).milliseconds) / 1000);
  properties.Add("interval_s", static_cast<double>(info.interval_ms) / 1000);
  properties.Add("planned_duration_s",
                 info.planned.forever ? std::string("forever")
                                      : ShortestText(static_cast<double>(info.planned.milliseconds) / 1000));
  properties.Add("ran_s", info.ran_s);
  properties.Add("stopped_by", info.stopped_by);
  properties.Add("load_ended", info.load_ended);
  properties.Add("program", info.program);
  properties.Add("soak_version", info.soak_version);
  properties.Add("cpu_model", info.machine.cpu_model);
  properties.Add("os", info.machine.os);
  properties.Add("arch", info.machine.arch);
  for (const std::string& note : info.notes) properties.Add("note", note);
  return properties;
}

Properties CaseProperties(const CpuResult& cpu) {
  const CpuSummary& s = cpu.summary;
  const PeerFigures& peer = cpu.verdict.peer;
  Properties properties;
  properties.Add("verdict", OutcomeName(cpu.verdict.state));
  properties.Add("cpu", std::to_string(s.cpu));
  if (cpu.place.os_cpu >= 0) properties.Add("os_cpu", std::to_string(cpu.place.os_cpu));
  properties.Add("workers", std::to_string(s.workers));
  properties.Add("watched_s", s.watched_s);
  properties.Add("busy", s.busy);
  if (s.lowest_busy_window) properties.Add("lowest_busy_window", s.lowest_busy_window->value);
  properties.Add("steal", s.steal);
  properties.Add("iowait", s.iowait);
  if (s.rate) {
    properties.Add("passes_per_s_p5", s.rate->p5);
    properties.Add("passes_per_s_p50", s.rate->p50);
    properties.Add("passes_per_s_p95", s.rate->p95);
  }
  properties.Add("baseline_passes_per_s", s.baseline_rate);
  properties.Add("later_passes_per_s", s.later_rate);
  if (s.lowest_rate_window) properties.Add("lowest_rate_window", s.lowest_rate_window->value);
  properties.Add("peer_group", peer.group);
  properties.AddCount("peers", peer.peers);
  properties.Add("peer_median_passes_per_s", peer.median);
  properties.Add("peer_gap", peer.gap);
  properties.Add("mean_mhz", s.mean_mhz);
  properties.Add("hottest_c", s.hottest_c);
  properties.Add("lowest_mhz", s.lowest_mhz);
  if (s.throttle_events) properties.AddCount("throttle_events", *s.throttle_events);
  if (s.migrations) properties.AddCount("migrations", *s.migrations);
  if (s.checks) {
    properties.AddCount("checks", s.checks->checks);
    properties.AddCount("wrong_results", s.checks->mismatches);
  }
  return properties;
}

// The first failed rule of a processor: its name and why.
const RuleResult* FirstFailed(const CpuVerdict& verdict) {
  const auto found = std::ranges::find(verdict.rules, RuleStatus::kFailed, &RuleResult::status);
  return found == verdict.rules.end() ? nullptr : &*found;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string CaseXml(const SoakResult& result, const CpuResult& cpu, const std::string& classname) {
  const std::string name = CpuName(cpu.summary.cpu, cpu.place);
  std::string xml =
      "    " + Tag("testcase",
                   {{"name", name}, {"classname", classname}, {"time", Seconds(cpu.summary.watched_s)}},
                   ">\n");
  xml += CaseProperties(cpu).Xml("      ");
  if (const RuleResult* failed = FirstFailed(cpu.verdict);
      cpu.verdict.state == Outcome::kFail && failed != nullptr) {
    xml += "      " + Tag("failure", {{"message", failed->detail}, {"type", failed->rule}}, ">") +
           XmlText(Lines(cpu.verdict.Reasons()), true) + "</failure>\n";
  } else if (cpu.verdict.state == Outcome::kFail) {
    xml += "      " + Tag("failure", {{"message", VerdictLine(result)}, {"type", "soak"}});
  } else if (const std::vector<std::string> disturbed = cpu.verdict.Reasons();
             cpu.verdict.state == Outcome::kIncomplete && !disturbed.empty()) {
    // Disturbed from outside: no verdict on the processor, with each cause.
    xml += "      " +
           Tag("error", {{"message", "incomplete: " + disturbed.front()}, {"type", "disturbed"}}, ">") +
           XmlText(Lines(disturbed), true) + "</error>\n";
  } else if (cpu.verdict.state == Outcome::kIncomplete) {
    // Held until then, but not for the soak's time: not a pass.
    const std::string why = CutShort(result.info).value_or("the soak was cut short");
    xml += "      " + Tag("error", {{"message", "incomplete: " + why}, {"type", "incomplete"}}, ">") +
           XmlText(VerdictLine(result) + "\n", true) + "</error>\n";
  }
  const std::vector<std::string> not_judged = cpu.verdict.NotJudged();
  if (!not_judged.empty()) {
    std::vector<std::string> lines;
    lines.reserve(not_judged.size());
    for (const std::string& rule : not_judged) lines.push_back("Not judged: " + rule);
    xml += "      <system-out>" + XmlText(Lines(lines), true) + "</system-out>\n";
  }
  return xml + "    </testcase>\n";
}

std::string ClassName(const RunInfo& info) {
  return "heatspindle-soak." + (info.machine.host.empty() ? "host" : info.machine.host);
}

// The counts of a suite's cases.
struct Counts {
  std::size_t tests = 0, failures = 0, errors = 0;
};

// The XML declaration, <testsuites> and the start of the one <testsuite>.
std::string SuiteStart(const RunInfo& info, const Counts& counts, double time_s, double at) {
  const std::string time = Seconds(time_s);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += Tag("testsuites",
             {{"name", "heatspindle-soak"},
              {"tests", std::to_string(counts.tests)},
              {"failures", std::to_string(counts.failures)},
              {"errors", std::to_string(counts.errors)},
              {"time", time}},
             ">\n");
  return xml + "  " +
         Tag("testsuite",
             {{"name", SuiteName(info)},
              {"hostname", info.machine.host},
              {"tests", std::to_string(counts.tests)},
              {"failures", std::to_string(counts.failures)},
              {"errors", std::to_string(counts.errors)},
              {"skipped", "0"},
              {"time", time},
              {"timestamp", IsoUtc(at)}},
             ">\n");
}

// The case of the soak before this one, which ended without a verdict; it
// counts in `counts`.
std::string PreviousCaseXml(const RunInfo& info, Counts& counts) {
  if (!info.previous) return {};
  const PreviousRun& previous = *info.previous;
  const bool restarted = previous.end == PreviousEnd::kRestarted;
  ++counts.tests;
  ++(restarted ? counts.failures : counts.errors);
  const std::string line = PreviousLine(previous);
  return "    " +
         Tag("testcase",
             {{"name", "previous soak"}, {"classname", ClassName(info)}, {"time", Seconds(previous.ran_s)}},
             ">\n") +
         "      " +
         Tag(restarted ? "failure" : "error", {{"message", line}, {"type", PreviousEndName(previous.end)}},
             ">") +
         XmlText(line + "\n", true) + (restarted ? "</failure>\n" : "</error>\n") + "    </testcase>\n";
}

// The node's own machine checks, where they fail the soak (--node-machine-checks
// fail): one failing case, as no processor's case fails for them; it counts
// in `counts`.
std::string NodeCaseXml(const SoakResult& result, Counts& counts) {
  if (!result.node_machine_checks_fail) return {};
  const std::vector<std::string> lines = NodeMachineCheckLines(result);
  ++counts.tests;
  ++counts.failures;
  const std::string message =
      std::to_string(lines.size()) + " machine check" + (lines.size() == 1 ? "" : "s") + " of the node";
  return "    " +
         Tag("testcase",
             {{"name", "node machine checks"}, {"classname", ClassName(result.info)}, {"time", "0"}}, ">\n") +
         "      " + Tag("failure", {{"message", message}, {"type", "machine-check"}}, ">") +
         XmlText(Lines(lines), true) + "</failure>\n    </testcase>\n";
}

}  // namespace

std::string JunitXml(const SoakResult& result) {
  const RunInfo& info = result.info;
  Counts counts;
  counts.tests = result.cpus.size();
  for (const CpuResult& cpu : result.cpus) {
    counts.failures += cpu.verdict.state == Outcome::kFail ? 1 : 0;
    counts.errors += cpu.verdict.state == Outcome::kIncomplete ? 1 : 0;
  }
  const std::string previous = PreviousCaseXml(info, counts);
  const std::string node = NodeCaseXml(result, counts);
  std::string xml = SuiteStart(info, counts, info.ran_s, info.started_at);
  xml += SuiteProperties(result).Xml("    ");
  const std::string classname = ClassName(info);
  for (const CpuResult& cpu : result.cpus) xml += CaseXml(result, cpu, classname);
  xml += previous + node;
  const std::vector<std::string> not_judged = NotJudgedLines(result);
  if (!not_judged.empty()) xml += "    <system-out>" + XmlText(Lines(not_judged), true) + "</system-out>\n";
  return xml + "  </testsuite>\n</testsuites>\n";
}

std::string JunitNotRunXml(const NotRun& not_run) {
  const RunInfo& info = not_run.info;
  Counts counts{.tests = 1, .failures = 0, .errors = 1};
  const std::string previous = PreviousCaseXml(info, counts);
  std::string xml = SuiteStart(info, counts, 0, info.started_at);
  Properties properties;
  properties.Add("status", std::to_string(not_run.status));
  properties.Add("program", info.program);
  properties.Add("soak_version", info.soak_version);
  xml += properties.Xml("    ");
  const char* type = not_run.status == kUsage         ? "usage_error"
                     : not_run.status == kCouldNotRun ? "could_not_run"
                                                      : "stopped";
  xml += "    " +
         Tag("testcase", {{"name", "soak"}, {"classname", ClassName(info)}, {"time", Seconds(0)}}, ">\n");
  xml += "      " + Tag("error", {{"message", not_run.line}, {"type", type}}, ">") +
         XmlText(not_run.line + "\n", true) + "</error>\n    </testcase>\n";
  return xml + previous + "  </testsuite>\n</testsuites>\n";
}

std::unique_ptr<Output> MakeJunitOutput(std::string_view option, const std::string& path) {
  return std::make_unique<WholeFile>(option, path, JunitXml, JunitNotRunXml);
}

}  // namespace soak

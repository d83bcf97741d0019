#include "soak/outputs/junit.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "soak/outputs/xml.h"
#include "soak/rules/format.h"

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

}  // namespace

std::string JunitXml(const SoakResult& result) {
  const RunInfo& info = result.info;
  std::size_t failures = 0;
  std::size_t errors = 0;
  for (const CpuResult& cpu : result.cpus) {
    failures += cpu.verdict.state == Outcome::kFail ? 1 : 0;
    errors += cpu.verdict.state == Outcome::kIncomplete ? 1 : 0;
  }
  const std::string tests = std::to_string(result.cpus.size());
  const std::string time = Seconds(info.ran_s);
  const std::string name = SuiteName(info);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += Tag("testsuites",
             {{"name", "heatspindle-soak"},
              {"tests", tests},
              {"failures", std::to_string(failures)},
              {"errors", std::to_string(errors)},
              {"time", time}},
             ">\n");
  xml += "  " + Tag("testsuite",
                    {{"name", name},
                     {"hostname", info.machine.host},
                     {"tests", tests},
                     {"failures", std::to_string(failures)},
                     {"errors", std::to_string(errors)},
                     {"skipped", "0"},
                     {"time", time},
                     {"timestamp", IsoUtc(info.started_at)}},
                    ">\n");
  xml += SuiteProperties(result).Xml("    ");
  const std::string classname =
      "heatspindle-soak." + (info.machine.host.empty() ? "host" : info.machine.host);
  for (const CpuResult& cpu : result.cpus) xml += CaseXml(result, cpu, classname);
  const std::vector<std::string> not_judged = NotJudgedLines(result);
  if (!not_judged.empty()) xml += "    <system-out>" + XmlText(Lines(not_judged), true) + "</system-out>\n";
  return xml + "  </testsuite>\n</testsuites>\n";
}

std::unique_ptr<Output> MakeJunitOutput(std::string_view option, const std::string& path) {
  return std::make_unique<WholeFile>(option, path, JunitXml);
}

}  // namespace soak

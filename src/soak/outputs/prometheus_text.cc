#include "soak/outputs/prometheus_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "soak/rules/format.h"

namespace soak {
namespace {

constexpr std::string_view kPrefix = "heatspindle_soak_";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::array<std::string_view, 5> kStates = {"running", "pass", "fail", "incomplete", "not_run"};

// The length of the UTF-8 sequence at the start of `text`, or 0 where it is none.
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) return 0;
  }
  return length;
}

// Go's float syntax, as the scrapers parse it: the shortest text that reads back the same.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return ShortestText(value);
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

std::string LabelText(const Labels& labels) {
  if (labels.empty()) return {};
  std::string text = "{";
  for (const auto& [name, value] : labels) {
    if (text.size() > 1) text += ',';
    text += std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
  }
  return text + "}";
}

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  enum class Kind { kGauge, kCounter, kInfo };

  Family(std::string& out, Exposition form, std::string_view name, Kind kind, std::string_view help)
      : out_(out),
        sample_name_(name.empty() ? std::string(kPrefix.substr(0, kPrefix.size() - 1))
                                  : std::string(kPrefix) + std::string(name)) {
    // OpenMetrics names a counter's and an info's family without the suffix of their samples.
    std::string family = sample_name_;
    std::string_view type = "gauge";
    if (kind == Kind::kCounter) {
      sample_name_ += "_total";
      type = "counter";
    } else if (kind == Kind::kInfo) {
      sample_name_ += "_info";
      type = form == Exposition::kOpenMetrics ? "info" : "gauge";
    }
    if (form == Exposition::kPrometheus) family = sample_name_;
    out_ += "# HELP " + family + " " + std::string(help) + "\n";
    out_ += "# TYPE " + family + " " + std::string(type) + "\n";
  }

  void Add(const Labels& labels, double value) {
    out_ += sample_name_ + LabelText(labels) + " " + Number(value) + "\n";
  }
  void Add(const Labels& labels, const std::optional<double>& value) {
    if (value) Add(labels, *value);
  }

 private:
  std::string& out_;
  std::string sample_name_;
};

std::string Seconds(std::int64_t milliseconds) { return Number(static_cast<double>(milliseconds) / 1000); }

std::string StateOf(const SoakResult& result, bool running) {
  if (running) return "running";
  switch (result.overall) {
    case Outcome::kPass:
      return "pass";
    case Outcome::kFail:
      return "fail";
    case Outcome::kIncomplete:
      break;
  }
  return "incomplete";
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  while (!value.empty()) {
    const std::size_t length = SequenceLength(value);
    if (length == 0) {
      text += kReplacement;
      value.remove_prefix(1);
      continue;
    }
    const char c = value.front();
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '"') {
      text += "\\\"";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += value.substr(0, length);
    }
    value.remove_prefix(length);
  }
  return text;
}

Exposition FormAccepted(std::string_view accept) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semicolon = range.find(';');
    const std::string_view type = trim(range.substr(0, semicolon));
    if (type != "application/openmetrics-text") continue;
    bool refused = false;  // q=0
    for (range = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
         !range.empty();) {
      const std::size_t next = range.find(';');
      const std::string_view parameter = trim(range.substr(0, next));
      range = next == std::string_view::npos ? std::string_view() : range.substr(next + 1);
      if (!parameter.starts_with("q=")) continue;
      const std::string_view q = parameter.substr(2);
      refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return Exposition::kOpenMetrics;
  }
  return Exposition::kPrometheus;
}

namespace {

// The label every series of the soak carries: its run's id, which tells one
// soak's series from another's (a restarted pod's, another file's beside it).
Labels RunLabels(const RunInfo& info) {
  if (info.run.id.empty()) return {};
  return {{"run", info.run.id}};
}

Labels With(Labels labels, std::string_view name, std::string value) {
  labels.emplace_back(name, std::move(value));
  return labels;
}

// The info family: version, program, mode and thresholds.
void AddInfo(std::string& out, Exposition form, const RunInfo& info) {
  std::string mode;
  for (const std::string& word : info.mode_arguments) mode += (mode.empty() ? "" : " ") + word;
  const Thresholds& thresholds = info.thresholds;
  Labels labels = RunLabels(info);
  for (auto& label : Labels{{"version", info.soak_version},
                            {"program", info.program},
                            {"mode", mode},
                            {"min_busy_ratio", Number(thresholds.min_busy)},
                            {"max_rate_drop_ratio", Number(thresholds.max_rate_drop)},
                            {"max_peer_gap_ratio", Number(thresholds.max_peer_gap)},
                            {"baseline_seconds", thresholds.baseline && !thresholds.baseline->forever
                                                     ? Seconds(thresholds.baseline->milliseconds)
                                                     : std::string()},
                            {"window_seconds", Seconds(WindowOf(thresholds).milliseconds)},
                            {"interval_seconds", Seconds(info.interval_ms)}})
    labels.push_back(std::move(label));
  Family(out, form, "", Family::Kind::kInfo, "The soak's version, program, mode and thresholds.")
      .Add(labels, 1.0);
}

void AddState(std::string& out, Exposition form, const RunInfo& info, std::string_view now) {
  Family state(out, form, "state", Family::Kind::kGauge,
               "The soak's state: running, its verdict (pass, fail, incomplete), or not_run.");
  for (const std::string_view name : kStates)
    state.Add(With(RunLabels(info), "state", std::string(name)), name == now ? 1.0 : 0.0);
}

// The rules a processor fails, each once (a rule may have an entry per reason).
std::vector<std::string> FailedRules(const CpuVerdict& verdict) {
  std::vector<std::string> failed;
  for (const RuleResult& rule : verdict.rules) {
    if (rule.status == RuleStatus::kFailed && std::ranges::find(failed, rule.rule) == failed.end())
      failed.push_back(rule.rule);
  }
  return failed;
}

}  // namespace

std::string MetricsNotRunText(const RunInfo& info, Exposition form) {
  std::string out;
  AddInfo(out, form, info);
  AddState(out, form, info, "not_run");
  if (form == Exposition::kOpenMetrics) out += "# EOF\n";
  return out;
}

std::string MetricsText(const SoakResult& result, bool running, Exposition form) {
  using Kind = Family::Kind;
  const RunInfo& info = result.info;
  const Labels run = RunLabels(info);
  std::string out;
  AddInfo(out, form, info);
  Family(out, form, "start_time_seconds", Kind::kGauge, "When the soak started, in seconds since 1970.")
      .Add(run, info.started_at);
  Family(out, form, "planned_seconds", Kind::kGauge, "How long the soak is to run; +Inf: until stopped.")
      .Add(run, info.planned.forever ? HUGE_VAL : static_cast<double>(info.planned.milliseconds) / 1000);
  Family(out, form, "elapsed_seconds", Kind::kGauge, "How long the soak has run.").Add(run, info.ran_s);
  // Once judged: what an alert's guard measures the result's age by.
  Family end(out, form, "end_time_seconds", Kind::kGauge,
             "When the soak gave its verdict, in seconds since 1970; no sample while it runs.");
  if (!running) end.Add(run, info.started_at + info.ran_s);
  AddState(out, form, info, StateOf(result, running));

  // Per processor: its numbers (node_exporter's cpu, and core and package as
  // its thermal_throttle counters have them), the program's index, the run.
  std::vector<Labels> cpus;
  for (const CpuResult& cpu : result.cpus) {
    const std::int32_t os_cpu = cpu.place.os_cpu >= 0 ? cpu.place.os_cpu : cpu.summary.cpu;
    Labels labels = {{"cpu", std::to_string(os_cpu)}, {"index", std::to_string(cpu.summary.cpu)}};
    if (cpu.place.core) labels.emplace_back("core", std::to_string(*cpu.place.core));
    if (cpu.place.package) labels.emplace_back("package", std::to_string(*cpu.place.package));
    for (const auto& label : run) labels.push_back(label);
    cpus.push_back(std::move(labels));
  }
  const auto per_cpu = [&](std::string_view name, Kind kind, std::string_view help, const auto& value) {
    Family family(out, form, name, kind, help);
    for (std::size_t i = 0; i < result.cpus.size(); ++i) family.Add(cpus[i], value(result.cpus[i]));
  };
  per_cpu("cpu_passes", Kind::kCounter, "The load's passes on the processor since the soak started.",
          [](const CpuResult& cpu) -> std::optional<double> {
            if (!cpu.summary.passes) return std::nullopt;
            return static_cast<double>(*cpu.summary.passes);
          });
  per_cpu("cpu_busy_ratio", Kind::kGauge,
          "The share of the processor's time, net of steal, that its workers ran, over the whole soak.",
          [](const CpuResult& cpu) { return cpu.summary.busy; });
  per_cpu("cpu_window_busy_ratio", Kind::kGauge,
          "The lowest busy share over a whole window, net of steal: the figure the busy rule judges "
          "(the whole soak's where it was shorter than a window).",
          [running](const CpuResult& cpu) -> std::optional<double> {
            if (cpu.summary.lowest_busy_window) return cpu.summary.lowest_busy_window->value;
            if (running) return std::nullopt;
            return cpu.summary.busy;
          });
  per_cpu("cpu_wrong_results", Kind::kCounter,
          "The wrong results that the checks of the processor's workers found since the soak started.",
          [](const CpuResult& cpu) -> std::optional<double> {
            if (!cpu.summary.checks) return std::nullopt;
            return static_cast<double>(cpu.summary.checks->mismatches);
          });
  per_cpu("cpu_peer_gap_ratio", Kind::kGauge,
          "How far the processor's work rate is below the median of its peers; negative when faster.",
          [](const CpuResult& cpu) { return cpu.verdict.peer.gap; });
  per_cpu("cpu_machine_checks", Kind::kCounter,
          "The machine checks of the processor's core (its own or an SMT sibling's) since the soak started.",
          [&result](const CpuResult& cpu) -> std::optional<double> {
            if (result.machine_checks_unread) return std::nullopt;
            return static_cast<double>(cpu.verdict.machine_checks);
          });
  if (!result.machine_checks_unread) {
    Family(out, form, "node_machine_checks", Kind::kCounter,
           "The node's machine checks (a shared bank's: memory controller, last-level cache, bus) since the "
           "soak started.")
        .Add({}, static_cast<double>(NodeMachineCheckLines(result).size()));
  }
  per_cpu("cpu_failed", Kind::kGauge, "1 where the processor failed a rule, else 0 (also where not judged).",
          [](const CpuResult& cpu) { return FailedRules(cpu.verdict).empty() ? 0.0 : 1.0; });

  // A series a failed rule, only while it fails: none for a processor that
  // holds. A new rule is one more value of `rule` here, never a series of
  // every processor; a new figure of every processor (a count of its
  // mismatches, of its machine checks) is one series each, beside those above.
  Family failed_rule(out, form, "cpu_failed_rule", Kind::kGauge,
                     "1 for each rule the processor failed; no sample for the rules it did not fail.");
  for (std::size_t i = 0; i < result.cpus.size(); ++i) {
    for (const std::string& rule : FailedRules(result.cpus[i].verdict))
      failed_rule.Add(With(cpus[i], "rule", rule), 1.0);
  }
  if (form == Exposition::kOpenMetrics) out += "# EOF\n";
  return out;
}

}  // namespace soak

#include "soak/outputs/prometheus_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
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

// The info family: version, program, mode and thresholds.
void AddInfo(std::string& out, Exposition form, const RunInfo& info) {
  std::string mode;
  for (const std::string& word : info.mode_arguments) mode += (mode.empty() ? "" : " ") + word;
  const Thresholds& thresholds = info.thresholds;
  Family(out, form, "", Family::Kind::kInfo, "The soak's version, program, mode and thresholds.")
      .Add({{"version", info.soak_version},
            {"program", info.program},
            {"mode", mode},
            {"min_busy_ratio", Number(thresholds.min_busy)},
            {"max_rate_drop_ratio", Number(thresholds.max_rate_drop)},
            {"max_peer_gap_ratio", Number(thresholds.max_peer_gap)},
            {"baseline_seconds", thresholds.baseline && !thresholds.baseline->forever
                                     ? Seconds(thresholds.baseline->milliseconds)
                                     : std::string()},
            {"window_seconds", Seconds(WindowOf(thresholds).milliseconds)},
            {"interval_seconds", Seconds(info.interval_ms)}},
           1.0);
}

void AddState(std::string& out, Exposition form, std::string_view now) {
  Family state(out, form, "state", Family::Kind::kGauge,
               "The soak's state: running, its verdict (pass, fail, incomplete), or not_run.");
  for (const std::string_view name : kStates)
    state.Add({{"state", std::string(name)}}, name == now ? 1.0 : 0.0);
}

}  // namespace

std::string MetricsNotRunText(const RunInfo& info, Exposition form) {
  std::string out;
  AddInfo(out, form, info);
  AddState(out, form, "not_run");
  if (form == Exposition::kOpenMetrics) out += "# EOF\n";
  return out;
}

std::string MetricsText(const SoakResult& result, bool running, Exposition form) {
  using Kind = Family::Kind;
  const RunInfo& info = result.info;
  std::string out;
  AddInfo(out, form, info);
  Family(out, form, "start_time_seconds", Kind::kGauge, "When the soak started, in seconds since 1970.")
      .Add({}, info.started_at);
  Family(out, form, "planned_seconds", Kind::kGauge, "How long the soak is to run; +Inf: until stopped.")
      .Add({}, info.planned.forever ? HUGE_VAL : static_cast<double>(info.planned.milliseconds) / 1000);
  Family(out, form, "elapsed_seconds", Kind::kGauge, "How long the soak has run.").Add({}, info.ran_s);
  AddState(out, form, StateOf(result, running));

  std::vector<Labels> cpus;
  for (const CpuResult& cpu : result.cpus) {
    const std::int32_t os_cpu = cpu.place.os_cpu >= 0 ? cpu.place.os_cpu : cpu.summary.cpu;
    cpus.push_back({{"cpu", std::to_string(os_cpu)}, {"index", std::to_string(cpu.summary.cpu)}});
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
          "The share of the processor's time, net of steal, that its workers ran.",
          [](const CpuResult& cpu) { return cpu.summary.busy; });
  per_cpu("cpu_steal_seconds", Kind::kCounter, "The time stolen from the processor since the soak started.",
          [](const CpuResult& cpu) { return cpu.summary.steal_s; });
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

  Family failed(out, form, "cpu_failed", Kind::kGauge,
                "1 where the processor failed the rule, else 0 (also where it is not judged).");
  for (std::size_t i = 0; i < result.cpus.size(); ++i) {
    std::vector<std::string> seen;
    for (const RuleResult& rule : result.cpus[i].verdict.rules) {
      // A rule may have several entries (one per reason): one series, failed when any failed.
      if (std::ranges::find(seen, rule.rule) != seen.end()) continue;
      seen.push_back(rule.rule);
      bool any_failed = false;
      for (const RuleResult& other : result.cpus[i].verdict.rules)
        any_failed = any_failed || (other.rule == rule.rule && other.status == RuleStatus::kFailed);
      Labels labels = cpus[i];
      labels.emplace_back("rule", rule.rule);
      failed.Add(labels, any_failed ? 1.0 : 0.0);
    }
  }
  if (form == Exposition::kOpenMetrics) out += "# EOF\n";
  return out;
}

}  // namespace soak

#include "soak/outputs/report_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "soak/outputs/output_file.h"
#include "soak/rules/computed.h"
#include "soak/rules/format.h"

namespace soak {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json Nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json Source(const std::optional<std::string>& reason) {
  return Json{{"available", !reason.has_value()}, {"reason", Nullable(reason)}};
}

Json WindowJson(const std::optional<LowWindow>& window, const char* figure) {
  if (!window) return nullptr;
  return {{"start_s", window->start_s},
          {"length_s", window->length_s},
          {figure, window->value},
          {"steal", Nullable(window->steal)}};
}

Json RulesJson(const CpuVerdict& verdict) {
  Json rules = Json::object();
  for (const RuleResult& rule : verdict.rules) {
    Json& entry = rules[rule.rule];
    if (entry.is_null()) entry = {{"status", RuleStatusName(rule.status)}, {"reasons", Json::array()}};
    if (rule.status == RuleStatus::kFailed) entry["status"] = RuleStatusName(rule.status);
    if (!rule.detail.empty()) entry["reasons"].push_back(rule.detail);
    if (rule.cause && !entry.contains("cause")) {
      entry["cause"] = {{"kind", CauseName(rule.cause->kind)},
                        {"outside", rule.cause->outside},
                        {"text", rule.cause->text}};
    }
  }
  return rules;
}

// What the processor's workers found when they checked their work.
Json ChecksJson(const std::optional<CheckFigures>& checks) {
  if (!checks) return nullptr;
  Json first = nullptr;
  if (checks->mismatches > 0) {
    const bool known = checks->first_kind != pass_page::CheckKind::kNone;
    first = {{"at_s", checks->first_at_s.value_or(0)},
             {"kind", !known ? Json(nullptr)
                             : Json(checks->first_kind == pass_page::CheckKind::kKnownAnswer ? "known_answer"
                                                                                             : "repeat")},
             {"check", checks->first_check},
             {"expected", HexDouble(checks->first_expected)},
             {"got", HexDouble(checks->first_got)}};
  }
  return {{"checks", checks->checks}, {"wrong_results", checks->mismatches}, {"first_wrong", first}};
}

Json CpuJson(const CpuResult& result) {
  const CpuSummary& summary = result.summary;
  const CpuPlace& place = result.place;
  Json ended = Json::array();
  for (const WorkerEnd& end : summary.ended)
    ended.push_back({{"worker", end.id}, {"at_s", end.at_s}, {"how", end.how}});
  Json rate = nullptr;
  if (summary.rate) rate = {{"p5", summary.rate->p5}, {"p50", summary.rate->p50}, {"p95", summary.rate->p95}};
  Json unpinned = nullptr;
  if (summary.unpinned) unpinned = {{"allowed", *summary.unpinned}, {"at_s", summary.unpinned_at_s}};
  const PeerFigures& peer = result.verdict.peer;
  Json per_mhz = nullptr;
  if (summary.later_rate && summary.mean_mhz && *summary.mean_mhz > 0)
    per_mhz = *summary.later_rate / *summary.mean_mhz;
  return {{"cpu", summary.cpu},
          {"os_cpu", place.os_cpu >= 0 ? Json(place.os_cpu) : Json(nullptr)},
          {"os_group", Nullable(place.group)},
          {"os_name", place.os_name.empty() ? Json(nullptr) : Json(place.os_name)},
          {"package", Nullable(place.package)},
          {"core", Nullable(place.core)},
          {"siblings", place.siblings},
          {"core_type", Nullable(place.core_type)},
          {"workers", summary.workers},
          {"watched_s", summary.watched_s},
          {"busy", Nullable(summary.busy)},
          {"lowest_busy_window", WindowJson(summary.lowest_busy_window, "busy")},
          {"steal", Nullable(summary.steal)},
          {"iowait", Nullable(summary.iowait)},
          {"passes_per_s", rate},
          {"baseline_passes_per_s", Nullable(summary.baseline_rate)},
          {"later_passes_per_s", Nullable(summary.later_rate)},
          {"lowest_rate_window", WindowJson(summary.lowest_rate_window, "passes_per_s")},
          {"peer",
           {{"group", peer.group},
            {"peers", peer.peers},
            {"median_passes_per_s", Nullable(peer.median)},
            {"package_median_passes_per_s", Nullable(peer.package_median)},
            {"gap", Nullable(peer.gap)}}},
          {"mean_mhz", Nullable(summary.mean_mhz)},
          {"passes_per_s_per_mhz", per_mhz},
          {"hottest_c", Nullable(summary.hottest_c)},
          {"hottest_from", Nullable(summary.hottest_from)},
          {"lowest_mhz", Nullable(summary.lowest_mhz)},
          {"throttle_events", Nullable(summary.throttle_events)},
          {"migrations", Nullable(summary.migrations)},
          {"checks", ChecksJson(summary.checks)},
          {"machine_checks", result.verdict.machine_checks},
          {"ended", ended},
          {"unpinned", unpinned},
          {"verdict", OutcomeName(result.verdict.state)},
          {"reasons", result.verdict.Reasons()},
          {"rules", RulesJson(result.verdict)}};
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Every machine check read during the soak, the cores' and the node's.
Json MachineChecksJson(const SoakResult& result) {
  Json records = Json::array();
  std::size_t node = 0;
  for (const MachineCheck& check : result.machine_checks) {
    const bool of_node = check.scope == MachineCheckScope::kNode || !check.cpu;
    node += of_node ? 1 : 0;
    const MachineCheckRecord& record = check.record;
    records.push_back({{"at_s", check.at_s},
                       {"os_cpu", record.os_cpu >= 0 ? Json(record.os_cpu) : Json(nullptr)},
                       {"apic_id", Nullable(record.apic_id)},
                       {"cpu", Nullable(check.cpu)},
                       {"bank", record.bank},
                       {"status", Hex(record.status)},
                       {"address", record.address ? Json(Hex(*record.address)) : Json(nullptr)},
                       {"corrected", check.corrected},
                       {"scope", of_node ? "node" : "core"},
                       {"kind", check.kind},
                       {"line", MachineCheckText(check)}});
  }
  return {
      {"available", !result.machine_checks_unread.has_value()},
      {"reason", Nullable(result.machine_checks_unread)},
      {"source", result.machine_checks_source.empty() ? Json(nullptr) : Json(result.machine_checks_source)},
      {"node", node},
      {"failed_soak", result.node_machine_checks_fail},
      {"records", records}};
}

Json RunJson(const RunIdentity& run) {
  return {{"id", run.id}, {"pid", run.pid}, {"process_start", run.process_start}, {"boot_id", run.boot_id}};
}

Json PreviousJson(const std::optional<PreviousRun>& previous) {
  if (!previous) return nullptr;
  return {{"end", PreviousEndName(previous->end)},
          {"run_id", previous->run_id},
          {"started_at", IsoUtc(previous->started_at)},
          {"ran_s", previous->read ? Json(previous->ran_s) : Json(nullptr)},
          {"line", PreviousLine(*previous)}};
}

Json MachineJson(const platform::MachineInfo& machine) {
  return {{"cpu_model", machine.cpu_model},
          {"os", machine.os},
          {"arch", machine.arch},
          {"online_processors", machine.online_processors}};
}

// A running soak's verdict is none yet: FAIL once a processor failed (that
// stays), else INCOMPLETE.
Outcome RunningOutcome(Outcome outcome) { return outcome == Outcome::kFail ? outcome : Outcome::kIncomplete; }

// "Running: no verdict yet - 2 of 2 CPUs holding; ran 2 min of 10 min".
std::string RunningLine(const SoakResult& result) {
  const RunInfo& info = result.info;
  const std::size_t total = result.cpus.size();
  const auto failing = static_cast<std::size_t>(std::ranges::count_if(
      result.cpus, [](const CpuResult& cpu) { return cpu.verdict.state == Outcome::kFail; }));
  std::string ran = SecondsText(info.ran_s);
  if (!info.planned.forever)
    ran += " of " + SecondsText(static_cast<double>(info.planned.milliseconds) / 1000);
  const std::string of_total = " of " + std::to_string(total) + (total == 1 ? " CPU" : " CPUs");
  if (!info.last_reading_at) return "Running: no verdict yet - nothing read yet";
  if (failing > 0) return "Running: FAIL - " + std::to_string(failing) + of_total + " fell short; ran " + ran;
  return "Running: no verdict yet - " + std::to_string(total - failing) + of_total + " holding; ran " + ran;
}

// Where a report comes from, in the order both of its forms give it: the
// machine, this soak's program and arguments, the run and the soak before it.
void AddOrigin(Json& report, const RunInfo& info) {
  report["host"] = info.machine.host;
  report["machine"] = MachineJson(info.machine);
  report["soak_version"] = info.soak_version;
  report["program"] = info.program;
  report["arguments"] = info.mode_arguments;
  report["run"] = RunJson(info.run);
  report["previous"] = PreviousJson(info.previous);
}

}  // namespace

std::string ReportJson(const SoakResult& result, ReportState state) {
  const bool running = state == ReportState::kRunning;
  const RunInfo& info = result.info;
  const Thresholds& thresholds = info.thresholds;
  Json baseline = nullptr;
  if (thresholds.baseline && !thresholds.baseline->forever) {
    baseline = static_cast<double>(thresholds.baseline->milliseconds) / 1000;
  }
  Json planned = nullptr;
  if (!info.planned.forever) planned = static_cast<double>(info.planned.milliseconds) / 1000;
  Json cpus = Json::array();
  for (const CpuResult& cpu : result.cpus) {
    cpus.push_back(CpuJson(cpu));
    if (running) cpus.back()["verdict"] = OutcomeName(RunningOutcome(cpu.verdict.state));
  }
  Json report = {
      {"schema", "heatspindle-soak-report"},
      {"schema_version", kReportSchemaVersion},
      {"state", running ? "running" : "finished"},
      {"verdict", OutcomeName(running ? RunningOutcome(result.overall) : result.overall)},
      {"verdict_line", running ? RunningLine(result) : VerdictLine(result)},
      {"not_judged", result.not_judged},
  };
  AddOrigin(report, info);
  report.update(Json{
      {"started_at", IsoUtc(info.started_at)},
      {"last_reading_at", info.last_reading_at ? Json(IsoUtc(*info.last_reading_at)) : Json(nullptr)},
      {"planned_duration_s", planned},
      {"ran_s", info.ran_s},
      {"stopped", info.stopped_by.has_value()},
      {"stopped_by", Nullable(info.stopped_by)},
      {"load_ended", Nullable(info.load_ended)},
      {"thresholds",
       {{"min_busy", thresholds.min_busy},
        {"max_rate_drop", thresholds.max_rate_drop},
        {"max_peer_gap", thresholds.max_peer_gap},
        {"baseline_s", baseline},
        {"window_s", static_cast<double>(WindowOf(thresholds).milliseconds) / 1000},
        {"interval_s", static_cast<double>(info.interval_ms) / 1000}}},
      {"sources",
       {{"iowait", Source(info.times_reasons.iowait)},
        {"steal", Source(info.times_reasons.steal)},
        {"temperature", Source(info.temperature_reason)},
        {"frequency", Source(info.frequency_reason)},
        {"throttle", Source(info.throttle_reason)},
        {"migrations", Source(info.migrations_reason)}}},
      {"notes", info.notes},
      {"machine_checks", MachineChecksJson(result)},
      {"cpus", cpus},
  });
  // Bytes that are not UTF-8 (an argument, a sensor's label) become U+FFFD rather than an exception.
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string NotRunJson(const NotRun& not_run) {
  const RunInfo& info = not_run.info;
  Json report = {
      {"schema", "heatspindle-soak-report"},
      {"schema_version", kReportSchemaVersion},
      {"state", "not_run"},
      {"status", not_run.status},
      {"reason", not_run.line},
  };
  AddOrigin(report, info);
  report["ended_at"] = IsoUtc(info.started_at);
  return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Written before the load starts, then once every kRunningReportEveryMs, as
// "running": a soak that ends without a verdict (the machine reset, the soak
// killed) leaves a report that says so, never the one before it.
class Report final : public WholeFile {
 public:
  Report(std::string_view option, const std::string& path)
      : WholeFile(
            option, path, [](const SoakResult& result) { return ReportJson(result); }, NotRunJson) {}

  std::optional<std::string> Start(const SoakResult& before_reading) override {
    Running(before_reading);
    return std::nullopt;
  }
  void Progressed(const Progress& progress) override { due_ = progress.elapsed_ms >= next_ms_; }
  bool WantsSoFar() const override { return due_; }
  void SoFar(const SoakResult& so_far) override {
    due_ = false;
    next_ms_ = std::llround(so_far.info.ran_s * 1000) + kRunningReportEveryMs;
    Running(so_far);
  }

  // A report that could not be written while the soak ran is told once, at
  // the end (where the final one fails as well, that one alone).
  std::optional<std::string> Finish(const SoakResult& result) override {
    if (auto error = WriteOutput(Option(), Path(), ReportJson(result), true)) return error;
    if (write_error_) return *write_error_ + " (while the soak ran)";
    return std::nullopt;
  }

 private:
  void Running(const SoakResult& result) {
    auto error = WriteOutput(Option(), Path(), ReportJson(result, ReportState::kRunning), true);
    if (error && !write_error_) write_error_ = std::move(error);
  }

  bool due_ = true;
  std::int64_t next_ms_ = 0;
  std::optional<std::string> write_error_;
};

}  // namespace

std::unique_ptr<Output> MakeReportOutput(std::string_view option, const std::string& path) {
  return std::make_unique<Report>(option, path);
}

}  // namespace soak

#include "soak/compare/reports.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "utf8.h"

namespace soak {
namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The member that `path` names as kubectl's JSONPath does (".status.containerStatuses"),
// or null where an object on the way is missing.
const Json* At(const Json& object, std::string_view path) {
  const Json* at = &object;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '.'
    const std::string_view key = path.substr(0, path.find('.'));
    path.remove_prefix(key.size());
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

std::string TextAt(const Json& object, std::string_view path) {
  const Json* at = At(object, path);
  return at != nullptr && at->is_string() ? at->get<std::string>() : std::string();
}

// "2026-12-28T00:00:00Z" as seconds since 1970, or nothing for another text.
std::optional<double> IsoSeconds(std::string_view text) {
  if (text.size() != 20 || text.substr(4, 1) != "-" || text.substr(7, 1) != "-" ||
      text.substr(10, 1) != "T" || text.substr(13, 1) != ":" || text.substr(16, 1) != ":" ||
      text.substr(19) != "Z")
    return std::nullopt;
  const auto field = [&text](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    const char* first = text.data() + at;
    const auto [end, error] = std::from_chars(first, first + length, value);
    if (error != std::errc() || end != first + length) return std::nullopt;
    return value;
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<double>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

double Number(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

// A count: a whole number of at least zero, else 0.
std::uint64_t Count(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

RunIdentity RunOf(const Json& report) {
  RunIdentity run;
  const auto found = report.find("run");
  if (found == report.end() || !found->is_object()) return run;
  run.id = Text(*found, "id");
  if (const auto pid = found->find("pid"); pid != found->end() && pid->is_number_integer())
    run.pid = pid->get<std::int64_t>();
  run.process_start = Text(*found, "process_start");
  run.boot_id = Text(*found, "boot_id");
  return run;
}

std::optional<PreviousRun> PreviousOf(const Json& report) {
  const auto found = report.find("previous");
  if (found == report.end() || !found->is_object()) return std::nullopt;
  const std::string end = Text(*found, "end");
  if (end != "restarted" && end != "killed") return std::nullopt;
  const auto ran = found->find("ran_s");
  return PreviousRun{.end = end == "restarted" ? PreviousEnd::kRestarted : PreviousEnd::kKilled,
                     .run_id = Text(*found, "run_id"),
                     .started_at = IsoSeconds(Text(*found, "started_at")).value_or(0),
                     .ran_s = Number(*found, "ran_s"),
                     .read = ran != found->end() && ran->is_number()};
}

std::optional<NodeSummary> FromLine(std::string_view message) {
  const std::string_view line = message.substr(0, message.find('\n'));
  if (!line.starts_with(kComparisonMarker)) return std::nullopt;
  const Json object = Json::parse(line.substr(kComparisonMarker.size()), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  NodeSummary summary;
  summary.node = Text(object, "host");
  summary.cpu_model = Text(object, "cpu_model");
  summary.kernel = Text(object, "kernel");
  summary.verdict = Text(object, "verdict");
  if (summary.verdict.empty()) return std::nullopt;
  if (const auto previous = object.find("previous"); previous != object.end() && previous->is_object()) {
    summary.previous = Text(*previous, "end");
    summary.previous_line = Text(*previous, "line");
  }
  if (const auto wrong = object.find("wrong"); wrong != object.end() && wrong->is_object()) {
    summary.wrong_results = Count(*wrong, "results");
    summary.wrong_cpus = Count(*wrong, "cpus");
  }
  // The message's next line is the verdict's.
  if (const std::size_t end = message.find('\n'); end != std::string_view::npos) {
    const std::string_view next = message.substr(end + 1);
    summary.detail = std::string(utf8::CutAt(next.substr(0, next.find('\n')), kComparisonFieldLimit));
  }
  const auto groups = object.find("groups");
  if (groups != object.end() && groups->is_array()) {
    for (const Json& group : *groups) {
      if (!group.is_object() || !group.contains("rate") || !group["rate"].is_number()) continue;
      const std::string name = Text(group, "group");
      summary.group_rates[name] = group["rate"].get<double>();
      summary.group_cpus[name] =
          group.contains("cpus") && group["cpus"].is_number_unsigned() ? group["cpus"].get<std::size_t>() : 0;
    }
  }
  return summary;
}

NodeSummary FromReport(const Json& report, const std::string& source) {
  NodeSummary summary;
  summary.source = source;
  summary.node = Text(report, "host");
  summary.verdict = Text(report, "verdict");
  summary.detail = Text(report, "verdict_line");
  summary.running = Text(report, "state") == "running";
  if (const auto previous = PreviousOf(report)) {
    summary.previous = PreviousEndName(previous->end);
    summary.previous_line = PreviousLine(*previous);
  }
  if (Text(report, "state") == "not_run") {
    const std::string reason = Text(report, "reason");
    summary.problem = "its soak did not run: " + (reason.empty() ? std::string("no reason given") : reason);
  }
  if (const auto machine = report.find("machine"); machine != report.end() && machine->is_object()) {
    summary.cpu_model = Text(*machine, "cpu_model");
    summary.kernel = Text(*machine, "os");
  }
  std::vector<std::pair<std::string, double>> rates;
  if (const auto cpus = report.find("cpus"); cpus != report.end() && cpus->is_array()) {
    for (const Json& cpu : *cpus) {
      if (!cpu.is_object()) continue;
      if (const auto checks = cpu.find("checks"); checks != cpu.end() && checks->is_object()) {
        const std::uint64_t wrong = Count(*checks, "wrong_results");
        summary.wrong_results += wrong;
        summary.wrong_cpus += wrong > 0 ? 1 : 0;
      }
      const auto rate = cpu.find("later_passes_per_s");
      const auto peer = cpu.find("peer");
      if (rate == cpu.end() || !rate->is_number() || peer == cpu.end() || !peer->is_object()) continue;
      rates.emplace_back(Text(*peer, "group"), rate->get<double>());
    }
  }
  AddGroups(rates, summary);
  return summary;
}

// What a pod tells of its place: its name, phase, Job, times and whether a
// disruption ended it.
NodeSummary PodPlace(const Json& pod) {
  NodeSummary place;
  place.pod = TextAt(pod, ".metadata.name");
  place.phase = TextAt(pod, ".status.phase");
  // The Job controller labels its pods with their Job's name (the older
  // label too, until 1.27).
  if (const Json* labels = At(pod, ".metadata.labels"); labels != nullptr && labels->is_object()) {
    place.job = Text(*labels, "batch.kubernetes.io/job-name");
    if (place.job.empty()) place.job = Text(*labels, "job-name");
  }
  place.created = IsoSeconds(TextAt(pod, ".metadata.creationTimestamp")).value_or(0);
  place.started = IsoSeconds(TextAt(pod, ".status.startTime")).value_or(0);
  if (const Json* conditions = At(pod, ".status.conditions");
      conditions != nullptr && conditions->is_array()) {
    for (const Json& condition : *conditions) {
      if (condition.is_object() && Text(condition, "type") == "DisruptionTarget" &&
          Text(condition, "status") == "True")
        place.disrupted = true;
    }
  }
  return place;
}

// The summaries of a pod's containers; a pod with none gives one with the
// reason, or with its phase where its soak has not ended (Pending, Running).
std::vector<NodeSummary> FromPod(const Json& pod, const std::string& source) {
  const NodeSummary place = PodPlace(pod);
  const std::string& name = place.pod;
  const std::string node = TextAt(pod, ".spec.nodeName");
  const std::string where = source + ": pod " + (name.empty() ? "(unnamed)" : name);
  const auto placed = [&place](NodeSummary& summary) {
    summary.pod = place.pod;
    summary.phase = place.phase;
    summary.job = place.job;
    summary.created = place.created;
    summary.started = place.started;
    summary.disrupted = place.disrupted;
  };
  std::vector<NodeSummary> found;
  std::string seen;  // what the containers said instead
  const Json* statuses = At(pod, ".status.containerStatuses");
  if (statuses != nullptr && statuses->is_array()) {
    for (const Json& container : *statuses) {
      for (const char* path : {".state.terminated.message", ".lastState.terminated.message"}) {
        const std::string message = TextAt(container, path);
        if (auto summary = FromLine(message)) {
          summary->source = where;
          if (!node.empty()) summary->node = node;
          placed(*summary);
          found.push_back(std::move(*summary));
          break;
        }
        if (seen.empty() && !message.empty())
          seen = std::string(utf8::CutAt(message.substr(0, message.find('\n')), kComparisonFieldLimit));
      }
    }
  }
  if (found.empty()) {
    NodeSummary none;
    none.node = node.empty() ? name : node;
    none.source = where;
    placed(none);
    // A soak that has not ended yet has no summary, and is no problem.
    const bool waiting = seen.empty() && (place.phase == "Pending" || place.phase == "Running");
    if (!waiting) {
      none.problem = seen.empty() ? "no soak summary in its termination messages (not ended?)"
                                  : "no soak summary: \"" + seen + "\"";
    }
    found.push_back(std::move(none));
  }
  return found;
}

// The node a fleet's Job is pinned to (its node affinity on metadata.name),
// as a summary that asks for it; nothing for a Job pinned to no one node.
std::optional<NodeSummary> FromJob(const Json& job, const std::string& source) {
  const Json* terms =
      At(job,
         ".spec.template.spec.affinity.nodeAffinity.requiredDuringSchedulingIgnoredDuringExecution"
         ".nodeSelectorTerms");
  if (terms == nullptr || !terms->is_array()) return std::nullopt;
  for (const Json& term : *terms) {
    const Json* fields = At(term, ".matchFields");
    if (fields == nullptr || !fields->is_array()) continue;
    for (const Json& field : *fields) {
      const Json* values = At(field, ".values");
      if (!field.is_object() || Text(field, "key") != "metadata.name" || values == nullptr ||
          !values->is_array() || values->size() != 1 || !(*values)[0].is_string())
        continue;
      NodeSummary asked;
      asked.node = (*values)[0].get<std::string>();
      asked.job = TextAt(job, ".metadata.name");
      asked.source = source + ": Job " + asked.job;
      asked.asked = true;
      return asked;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FoundReport> ReadFoundReport(std::string_view text) {
  const Json report = Json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.is_object() || Text(report, "schema") != "heatspindle-soak-report")
    return std::nullopt;
  FoundReport found;
  found.state = Text(report, "state");
  found.run = RunOf(report);
  found.started_at = IsoSeconds(Text(report, "started_at")).value_or(0);
  found.ran_s = Number(report, "ran_s");
  found.read = !Text(report, "last_reading_at").empty();
  found.previous = PreviousOf(report);
  return found;
}

std::variant<std::vector<NodeSummary>, std::string> ReadSummaries(std::string_view text,
                                                                  const std::string& source) {
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object())
    return source + " is not JSON: neither a soak report nor a pod list";
  if (Text(document, "schema") == "heatspindle-soak-report")
    return std::vector<NodeSummary>{FromReport(document, source)};
  const std::string kind = Text(document, "kind");
  if (kind == "Pod") return FromPod(document, source);
  if ((kind == "List" || kind == "PodList") && document.contains("items") && document["items"].is_array()) {
    std::vector<NodeSummary> summaries;
    for (const Json& item : document["items"]) {
      if (!item.is_object() || Text(item, "kind").empty() || Text(item, "kind") == "Pod") {
        for (NodeSummary& summary : FromPod(item, source)) summaries.push_back(std::move(summary));
      } else if (Text(item, "kind") == "Job") {
        if (auto asked = FromJob(item, source)) summaries.push_back(std::move(*asked));
      }
    }
    if (summaries.empty()) return source + " lists no pod";
    return summaries;
  }
  return source + " is neither a soak report nor a pod list (kubectl get pods -o json)";
}

}  // namespace soak

#include "soak/rules/verdict.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "soak/rules/computed.h"
#include "soak/rules/format.h"
#include "soak/rules/statistics.h"
#include "soak/rules/status.h"

namespace soak {
namespace {

// "over 30 s from 50 s"
std::string Over(const LowWindow& window) {
  return "over " + SecondsShort(window.length_s) + " from " + SecondsShort(window.start_s);
}

RuleResult Passed(std::string rule) { return {std::move(rule), RuleStatus::kPassed, {}, {}}; }
RuleResult Failed(std::string rule, std::string why) {
  return {std::move(rule), RuleStatus::kFailed, std::move(why), {}};
}
RuleResult NotJudged(std::string rule, std::string why) {
  return {std::move(rule), RuleStatus::kNotJudged, std::move(why), {}};
}

// Whether `end` is one of the soak's own stop or of its launcher's end, not the worker's.
// A service manager stops a unit's processes one after another, and a
// launcher stopped first ends its workers (under QEMU user mode, by
// SIGKILL): an end from outside this long before the soak's own stop came is
// that stop's.
constexpr double kStopGraceS = 1.0;

bool FromOutside(const WorkerEnd& end);

bool EndedWithTheSoak(const WorkerEnd& end, const SoakEnd& soak_end) {
  return (end.cause != EndCause::kOther && end.cause != EndCause::kKilled && soak_end.stopped_at_s &&
          end.at_s >= *soak_end.stopped_at_s) ||
         (FromOutside(end) && soak_end.stopped_at_s && end.at_s + kStopGraceS >= *soak_end.stopped_at_s) ||
         ((end.cause == EndCause::kKilled || end.cause == EndCause::kUnknown) && soak_end.load_killed_at_s &&
          end.at_s >= *soak_end.load_killed_at_s);
}

bool FromOutside(const WorkerEnd& end) {
  return end.cause == EndCause::kKilled || end.cause == EndCause::kStopSignal;
}

// The first end of a worker of `summary` that the soak did not bring, into `context`.
void FirstEnd(const CpuSummary& summary, const SoakEnd& soak_end, CauseContext& context) {
  for (const WorkerEnd& end : summary.ended) {
    if (EndedWithTheSoak(end, soak_end)) continue;
    context.ended_s = end.at_s;
    context.ended_from_outside = FromOutside(end);
    return;
  }
}

std::vector<RuleResult> Ended(const CpuSummary& summary, const SoakEnd& soak_end) {
  std::vector<RuleResult> results;
  for (const WorkerEnd& end : summary.ended) {
    // Ended by a stop signal once the soak's own stop had come: one stop of
    // them all. So is an end whose status its launcher took first (it reaps
    // its workers as they end): in a stop, nothing tells it from the stop's.
    // Killed (or reaped unread) once its launcher had been killed: taken
    // along by the launcher's end, which the soak tells as the load's.
    if (EndedWithTheSoak(end, soak_end)) continue;
    const std::string text =
        "worker " + std::to_string(end.id) + " ended at " + SecondsShort(end.at_s) + " (" + end.how + ")";
    // Killed or stopped by a signal from outside: nothing the processor did.
    // A crash, an exit of its own or an end not known stays a failure.
    if (FromOutside(end)) {
      RuleResult disturbed = Failed("ended", "disturbed: " + text + ": ended from outside");
      disturbed.cause = Cause{.kind = CauseKind::kEnded, .outside = true, .text = "ended from outside"};
      results.push_back(std::move(disturbed));
      continue;
    }
    RuleResult failed = Failed("ended", text);
    failed.cause =
        Cause{.kind = CauseKind::kEnded,
              .outside = false,
              .text = end.cause == EndCause::kUnknown ? "its end is not known" : "it ended on its own"};
    results.push_back(std::move(failed));
  }
  if (results.empty()) results.push_back(Passed("ended"));
  return results;
}

// A worker allowed onto one other loaded processor (a container's cpuset
// shrunk under it) is told by that processor's name, the OS's number with
// it: "CPU 0 (kernel CPU 12)", as the lines name the processor itself.
RuleResult Pinned(const CpuSummary& summary, const std::map<std::string, std::string>& names) {
  if (!summary.unpinned) return Passed("pinned");
  const auto named = names.find(*summary.unpinned);
  const std::string allowed = named != names.end() ? named->second : *summary.unpinned;
  RuleResult result = Failed(
      "pinned", "disturbed: not pinned: allowed " + allowed + " at " + SecondsShort(summary.unpinned_at_s));
  result.cause = Cause{.kind = CauseKind::kMoved, .outside = true, .text = "re-pinned from outside"};
  return result;
}

RuleResult Migrations(const CpuSummary& summary, const SoakEnd& end) {
  if (!summary.migrations) {
    return NotJudged("migrations", end.no_migrations.value_or("no migration count was read for its workers"));
  }
  if (*summary.migrations == 0) return Passed("migrations");
  const std::uint64_t moves = *summary.migrations;
  RuleResult result =
      Failed("migrations", "disturbed: ran on another processor: moved " +
                               (moves == 1 ? std::string("once") : std::to_string(moves) + " times") +
                               " between " + SecondsShort(summary.migrated_after_s) + " and " +
                               SecondsShort(summary.migrated_by_s));
  result.cause = Cause{.kind = CauseKind::kMoved, .outside = true, .text = "moved from outside"};
  return result;
}

// A failed rule with its cause: "disturbed: " first where it came from outside.
RuleResult WithCause(std::string rule, const std::string& why, Cause cause) {
  RuleResult result = Failed(std::move(rule), (cause.outside ? "disturbed: " : "") + why + ": " + cause.text);
  result.cause = std::move(cause);
  return result;
}

RuleResult BusyOfWatched(const CpuSummary& summary, const Thresholds& thresholds, const SoakEnd& end,
                         CauseContext context) {
  const double min_busy = thresholds.min_busy;
  context.time_share = true;
  if (const auto& window = summary.lowest_busy_window) {
    if (window->value >= min_busy) return Passed("busy");
    std::string why = "busy " + PercentBeside(window->value, min_busy) + " < " +
                      PercentBeside(min_busy, window->value) + " " + Over(*window);
    if (window->steal) why += " (net of " + PercentWithSign(*window->steal) + " steal)";
    return WithCause("busy", why,
                     CauseOver(window->start_s, window->start_s + window->length_s, 1 - window->value,
                               window->evidence, window->steal, context));
  }
  // A processor never watched over a whole interval is judged on nothing:
  // not failed, and (JudgeSoak) never passed either.
  if (!WatchedAnInterval(summary, end.interval_ms)) {
    const std::string interval = SecondsShort(double(end.interval_ms) / 1000);
    return NotJudged("busy", end.ended ? "not watched over a whole interval of " + interval
                                       : "not judged yet: no whole interval of " + interval + " ended");
  }
  if (!end.ended)
    return NotJudged("busy", "no whole window of " + SecondsShort(double(end.window_ms) / 1000) + " yet");
  // Shorter than a window: the soak is one.
  if (*summary.busy >= min_busy) return Passed("busy");
  std::string why = "busy " + PercentBeside(*summary.busy, min_busy) + " < " +
                    PercentBeside(min_busy, *summary.busy) + " over the whole " +
                    SecondsShort(summary.watched_s);
  if (summary.steal) why += " (net of " + PercentWithSign(*summary.steal) + " steal)";
  return WithCause(
      "busy", why,
      CauseOver(0, summary.watched_s, 1 - *summary.busy, summary.evidence, summary.steal, context));
}

// What the soak did not watch may hide a stall: busy passes nothing over it;
// nor over a window that the hypervisor stole more than kDisturbingSteal of.
RuleResult Busy(const CpuSummary& summary, const Thresholds& thresholds, const SoakEnd& end,
                const CauseContext& context) {
  RuleResult result = BusyOfWatched(summary, thresholds, end, context);
  if (result.status == RuleStatus::kPassed && summary.unwatched)
    return NotJudged("busy", UnwatchedText(*summary.unwatched));
  if (result.status == RuleStatus::kPassed && summary.most_stolen_window &&
      summary.most_stolen_window->value > kDisturbingSteal) {
    const LowWindow& stolen = *summary.most_stolen_window;
    Cause cause{.kind = CauseKind::kSteal,
                .outside = true,
                .text = "the hypervisor stole " + PercentWithSign(stolen.value) + " " + Over(stolen) +
                        " (more than " + PercentWithSign(kDisturbingSteal) + ")"};
    RuleResult disturbed = NotJudged("busy", "disturbed: " + cause.text);
    disturbed.cause = std::move(cause);
    return disturbed;
  }
  return result;
}

RuleResult RateRule(const CpuSummary& summary, const Thresholds& thresholds, const SoakEnd& end,
                    const CauseContext& context) {
  if (!end.has_pass_count || !summary.rate) {
    return NotJudged("rate", end.no_pass_count.value_or("no work count was read"));
  }
  const auto interval_s = double(end.interval_ms) / 1000;
  const auto needed = std::to_string(kMinRateIntervals) + " intervals (" +
                      SecondsShort(interval_s * double(kMinRateIntervals)) + ")";
  if (summary.baseline_intervals < kMinRateIntervals) {
    return NotJudged("rate", "the baseline holds " + std::to_string(summary.baseline_intervals) +
                                 " intervals, at least " + needed + " are needed");
  }
  if (!summary.baseline_rate || *summary.baseline_rate <= 0) {
    return NotJudged("rate", "the baseline made no work to hold the rest against");
  }
  const double baseline = *summary.baseline_rate;
  std::optional<LowWindow> low = summary.lowest_rate_window;
  if (!low) {
    if (summary.later_intervals < kMinRateIntervals || !summary.later_rate) {
      if (!end.ended) return NotJudged("rate", "no whole window after the baseline yet");
      return NotJudged("rate", "the soak after its baseline holds " +
                                   std::to_string(summary.later_intervals) + " intervals, at least " +
                                   needed + " are needed");
    }
    if (!end.ended) return NotJudged("rate", "no whole window after the baseline yet");
    const double baseline_s = double(end.baseline_ms) / 1000;
    low = LowWindow{.start_s = baseline_s,
                    .length_s = summary.watched_s - baseline_s,
                    .value = *summary.later_rate,
                    .steal = summary.steal,
                    .evidence = summary.later_evidence};
  }
  const double drop = 1 - low->value / baseline;
  if (drop <= thresholds.max_rate_drop) return Passed("rate");
  return WithCause(
      "rate",
      "work rate fell " + PercentBeside(drop, thresholds.max_rate_drop) + " below its baseline " +
          Over(*low) + " (" + RateText(baseline) + " -> " + RateText(low->value) + " passes/s; at most " +
          PercentBeside(thresholds.max_rate_drop, drop) + ")",
      CauseOver(low->start_s, low->start_s + low->length_s, drop, low->evidence, low->steal, context));
}

RuleResult Throttle(const CpuSummary& summary, const SoakEnd& end) {
  if (!summary.throttle_events) return NotJudged("throttle", end.no_throttle.value_or("no throttle count"));
  const std::uint64_t events = *summary.throttle_events;
  if (events == 0) return Passed("throttle");
  return Failed("throttle", events == 1 ? std::string("throttled once")
                                        : "throttled " + std::to_string(events) + " times");
}

// The machine checks of processor `index`'s core: its own and its SMT
// siblings' in core-scoped banks.
std::vector<const MachineCheck*> CoreMachineChecks(std::int32_t index, const CpuPlace& place,
                                                   const SoakEnd& end) {
  std::vector<const MachineCheck*> own;
  for (const MachineCheck& check : end.machine_checks) {
    if (check.scope != MachineCheckScope::kCore || !check.cpu) continue;
    if (*check.cpu == index || std::ranges::find(place.siblings, *check.cpu) != place.siblings.end())
      own.push_back(&check);
  }
  return own;
}

RuleResult MachineCheckRule(std::int32_t index, const std::vector<const MachineCheck*>& own,
                            const SoakEnd& end) {
  if (end.no_machine_checks) return NotJudged("machine-check", *end.no_machine_checks);
  if (own.empty()) return Passed("machine-check");
  std::string why = MachineCheckText(*own.front());
  if (*own.front()->cpu != index) why += " on its SMT sibling CPU " + std::to_string(*own.front()->cpu);
  if (own.size() > 1) why = std::to_string(own.size()) + " machine checks, first: " + why;
  // The core's own hardware logged it: nothing from outside raises one.
  RuleResult failed = Failed("machine-check", why);
  failed.cause = Cause{.kind = CauseKind::kCore, .outside = false, .text = "its core's own machine check"};
  return failed;
}

// A processor's kind and load: peers share both.
std::string PeerGroup(const CpuPlace& place, const std::set<std::int32_t>& loaded) {
  std::size_t loaded_siblings = 0;
  for (const std::int32_t sibling : place.siblings) loaded_siblings += loaded.contains(sibling) ? 1 : 0;
  std::string group = place.core_type ? *place.core_type + ", " : std::string();
  if (loaded_siblings <= 1) return group + "alone on its core";
  return group + std::to_string(loaded_siblings) + " loaded SMT siblings";
}

// The rate the peer rule holds processors against: after the baseline, over
// as many intervals as the rate rule needs; while the soak goes on, once a
// whole window has passed after the baseline.
std::optional<double> PeerRate(const CpuSummary& summary, const SoakEnd& end) {
  if (!summary.later_rate || summary.later_intervals < static_cast<std::uint64_t>(kMinRateIntervals)) {
    return std::nullopt;
  }
  if (!end.ended && !summary.lowest_rate_window) return std::nullopt;
  return summary.later_rate;
}

}  // namespace

std::vector<std::string> CpuVerdict::Reasons() const {
  std::vector<std::string> reasons;
  for (const RuleResult& rule : rules) {
    if (rule.status == RuleStatus::kFailed || rule.Disturbed()) reasons.push_back(rule.detail);
  }
  return reasons;
}

std::vector<std::string> CpuVerdict::NotJudged() const {
  std::vector<std::string> not_judged;
  for (const RuleResult& rule : rules) {
    if (rule.status == RuleStatus::kNotJudged) not_judged.push_back(rule.rule + ": " + rule.detail);
  }
  return not_judged;
}

int SoakVerdict::Status() const { return StatusOf(overall); }

int StatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return kPassed;
    case Outcome::kFail:
      return kFellShort;
    case Outcome::kIncomplete:
      return kIncomplete;
  }
  return kFellShort;
}

SoakVerdict JudgeSoak(const std::vector<CpuSummary>& summaries, const std::vector<CpuPlace>& places,
                      const Thresholds& thresholds, const SoakEnd& end) {
  SoakVerdict verdict;
  const auto place_of = [&places](std::size_t i) { return i < places.size() ? places[i] : CpuPlace{}; };

  // The peer groups, of the processors whose rate after the baseline is known.
  std::set<std::int32_t> loaded;
  for (const CpuSummary& summary : summaries) loaded.insert(summary.cpu);
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    groups.push_back(PeerGroup(place_of(i), loaded));
    if (PeerRate(summaries[i], end)) members[groups[i]].push_back(i);
  }

  std::map<std::string, std::string> names;  // a loaded processor's index, as text, to its name
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    names[std::to_string(summaries[i].cpu)] = CpuName(summaries[i].cpu, place_of(i));
  }

  // The clock of the peers of each group, where read.
  std::map<std::string, std::vector<double>> group_mhz;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (summaries[i].mean_mhz) group_mhz[groups[i]].push_back(*summaries[i].mean_mhz);
  }

  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const CpuSummary& summary = summaries[i];
    CauseContext context;
    if (const auto named = end.others_on_cpu.find(summary.cpu); named != end.others_on_cpu.end())
      context.others = named->second;
    context.reference_mhz = summary.mean_mhz;
    if (const auto& clocks = group_mhz[groups[i]]; !clocks.empty())
      context.reference_mhz = std::max(context.reference_mhz.value_or(0), Median(clocks));
    CpuVerdict cpu;
    cpu.rules = Ended(summary, end);
    FirstEnd(summary, end, context);
    cpu.rules.push_back(Pinned(summary, names));
    cpu.rules.push_back(Migrations(summary, end));
    cpu.rules.push_back(Busy(summary, thresholds, end, context));
    cpu.rules.push_back(RateRule(summary, thresholds, end, context));

    cpu.peer.group = groups[i];
    const std::optional<double> rate = PeerRate(summary, end);
    std::vector<double> others, same_package;
    for (const std::size_t other : members[groups[i]]) {
      if (other == i) continue;
      others.push_back(*PeerRate(summaries[other], end));
      if (place_of(other).package && place_of(other).package == place_of(i).package)
        same_package.push_back(*PeerRate(summaries[other], end));
    }
    cpu.peer.peers = others.size();
    if (!others.empty()) cpu.peer.median = Median(others);
    if (!same_package.empty()) cpu.peer.package_median = Median(same_package);
    if (!end.has_pass_count || !summary.rate) {
      cpu.rules.push_back(NotJudged("peer", end.no_pass_count.value_or("no work count was read")));
    } else if (!rate) {
      cpu.rules.push_back(NotJudged(
          "peer", end.ended ? "no work rate after the baseline" : "no work rate after the baseline yet"));
    } else if (others.size() < kMinPeers) {
      cpu.rules.push_back(NotJudged(
          "peer", "fewer than " + std::to_string(kMinPeers) + " peers (" + std::to_string(others.size()) +
                      (others.size() == 1 ? " other CPU: " : " other CPUs: ") + groups[i] + ")"));
    } else {
      const double gap = *cpu.peer.median > 0 ? 1 - *rate / *cpu.peer.median : 0;
      cpu.peer.gap = gap;
      if (gap <= thresholds.max_peer_gap) {
        cpu.rules.push_back(Passed("peer"));
      } else {
        cpu.rules.push_back(WithCause("peer",
                                      "work rate " + PercentBeside(gap, thresholds.max_peer_gap) +
                                          " below its peers' median (" + RateText(*rate) + " against " +
                                          RateText(*cpu.peer.median) + " passes/s of " +
                                          std::to_string(others.size()) + " peers, " + groups[i] +
                                          "; at most " + PercentBeside(thresholds.max_peer_gap, gap) + ")",
                                      CauseOver(double(end.baseline_ms) / 1000, summary.watched_s, gap,
                                                summary.later_evidence, summary.steal, context)));
      }
    }
    cpu.rules.push_back(Throttle(summary, end));
    cpu.rules.push_back(ComputedRule(summary, end));
    const std::vector<const MachineCheck*> machine_checks = CoreMachineChecks(summary.cpu, place_of(i), end);
    cpu.machine_checks = machine_checks.size();
    cpu.rules.push_back(MachineCheckRule(summary.cpu, machine_checks, end));

    // A rule failed from outside says nothing of the processor: it is disturbed, not failed.
    const bool failed = std::ranges::any_of(
        cpu.rules, [](const RuleResult& r) { return r.status == RuleStatus::kFailed && !r.Disturbed(); });
    const bool disturbed = std::ranges::any_of(cpu.rules, [](const RuleResult& r) { return r.Disturbed(); });
    // Ended without one whole interval watched: nothing was judged, so it
    // holds while the soak goes on and is incomplete once it has ended. A
    // stretch not watched is passed on by nothing either.
    const bool unwatched =
        (end.ended && !WatchedAnInterval(summary, end.interval_ms)) || summary.unwatched.has_value();
    cpu.state = failed                                    ? Outcome::kFail
                : end.cut_short || unwatched || disturbed ? Outcome::kIncomplete
                                                          : Outcome::kPass;
    for (const RuleResult& rule : cpu.rules) {
      if (rule.status == RuleStatus::kNotJudged &&
          std::ranges::find(verdict.not_judged, rule.rule) == verdict.not_judged.end())
        verdict.not_judged.push_back(rule.rule);
    }
    verdict.cpus.push_back(std::move(cpu));
  }

  const auto any = [&verdict](Outcome state) {
    return std::ranges::any_of(verdict.cpus, [state](const CpuVerdict& cpu) { return cpu.state == state; });
  };
  verdict.machine_checks = end.machine_checks;
  verdict.machine_checks_unread = end.no_machine_checks;
  verdict.machine_checks_source = end.machine_checks_source;
  verdict.node_machine_checks_fail = end.fail_on_node_machine_checks &&
                                     std::ranges::any_of(end.machine_checks, [](const MachineCheck& check) {
                                       return check.scope == MachineCheckScope::kNode;
                                     });
  if (any(Outcome::kFail) || summaries.empty() || verdict.node_machine_checks_fail) {
    verdict.overall = Outcome::kFail;
  } else if (end.cut_short || any(Outcome::kIncomplete)) {
    verdict.overall = Outcome::kIncomplete;
  } else {
    verdict.overall = Outcome::kPass;
  }
  return verdict;
}

std::string UnwatchedText(const Unwatched& unwatched) {
  std::string text =
      "not watched from " + SecondsShort(unwatched.from_s) + " to " + SecondsShort(unwatched.to_s);
  if (unwatched.count > 1) {
    const std::uint64_t more = unwatched.count - 1;
    text += " and " + (more == 1 ? std::string("once more") : std::to_string(more) + " more times") + " (" +
            SecondsShort(unwatched.total_s) + " in all)";
  }
  return text;
}

bool WatchedAnInterval(const CpuSummary& summary, std::int64_t interval_ms) {
  // A sample is taken once the interval is up, so the first one after the
  // start may close a hair short of it; a stop or the end takes it earlier.
  return summary.busy.has_value() && summary.watched_s * 1000 >= 0.9 * double(interval_ms);
}

std::string CpuName(std::int32_t index, const CpuPlace& place) {
  std::string name = "CPU " + std::to_string(index);
  if (!place.os_name.empty()) name += " (" + place.os_name + ")";
  return name;
}

std::string CpuNameWithCore(std::int32_t index, const CpuPlace& place) {
  std::vector<std::int32_t> others;
  for (const std::int32_t sibling : place.siblings) {
    if (sibling != index) others.push_back(sibling);
  }
  if (others.empty()) return CpuName(index, place);
  std::string core = place.core ? "core " + std::to_string(*place.core) : std::string("its core");
  core += " with CPU";
  if (others.size() > 1) core += "s";
  for (std::size_t i = 0; i < others.size(); ++i) core += (i == 0 ? " " : ", ") + std::to_string(others[i]);
  std::string name = "CPU " + std::to_string(index) + " (";
  if (!place.os_name.empty()) name += place.os_name + ", ";
  return name + core + ")";
}

std::string RuleStatusName(RuleStatus status) {
  switch (status) {
    case RuleStatus::kPassed:
      return "passed";
    case RuleStatus::kFailed:
      return "failed";
    case RuleStatus::kNotJudged:
      return "not judged";
  }
  return "not judged";
}

std::string OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return "PASS";
    case Outcome::kFail:
      return "FAIL";
    case Outcome::kIncomplete:
      return "INCOMPLETE";
  }
  return "FAIL";
}

}  // namespace soak

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "soak/rules/causes.h"
#include "soak/rules/figures.h"
#include "soak/rules/machine_checks.h"
#include "soak/rules/thresholds.h"

namespace soak {

/// Where a judged processor sits, as the OS numbers it.
struct CpuPlace {
  std::int32_t os_cpu = -1;              // the OS's own number; -1: not known
  std::optional<std::int32_t> group;     // Windows' processor group
  std::string os_name;                   // "kernel CPU 4", "group 0 CPU 3"; empty: not known
  std::optional<std::int32_t> package;   // socket
  std::optional<std::int32_t> core;      // core within the package
  std::vector<std::int32_t> siblings;    // the indices of its SMT siblings, itself included
  std::optional<std::string> core_type;  // where cores are of several kinds
};

/// The outcome of one rule on one processor.
enum class RuleStatus { kPassed, kFailed, kNotJudged };

struct RuleResult {
  std::string rule;  // "ended", "pinned", "migrations", "busy", "rate", "peer", "throttle", "computed"
  RuleStatus status = RuleStatus::kPassed;
  std::string detail;  // failed: why; not judged: why not; passed: empty
  // What the readings show made it fall short; an outside cause makes its
  // processor disturbed (incomplete), not failed.
  std::optional<Cause> cause;
  bool Disturbed() const { return cause && cause->outside; }
};

/// A processor's verdict, and the whole soak's. Incomplete: no rule failed,
/// but the soak was cut short before its time.
enum class Outcome { kPass, kFail, kIncomplete };

/// A processor's peers: the others of the same kind under the same load,
/// their median work rate and how far below it this one is.
struct PeerFigures {
  std::string group;                     // "alone on its core", "cpu_atom, 2 loaded SMT siblings"
  std::size_t peers = 0;                 // the others in its group
  std::optional<double> median;          // passes per second of the peers, after the baseline
  std::optional<double> package_median;  // the same, of those in its package
  std::optional<double> gap;             // 1 - its rate / median; negative when faster
};

struct CpuVerdict {
  Outcome state = Outcome::kPass;
  std::vector<RuleResult> rules;  // every rule, in a fixed order
  PeerFigures peer;
  std::size_t machine_checks = 0;  // of its core (its own or its SMT siblings'), read during the soak

  /// The failed and the disturbed rules' details.
  std::vector<std::string> Reasons() const;
  /// The rules not judged, as "rule: why not".
  std::vector<std::string> NotJudged() const;
};

/// How the soak ended, as the verdict needs it.
struct SoakEnd {
  bool forever = false;
  bool ended = true;           // false: judged as it goes
  bool cut_short = false;      // a fixed soak ended before its DURATION (a stop, the load's end)
  bool has_pass_count = true;  // false: no pass page, so no work rate
  std::optional<std::string> no_pass_count;  // why, where there is none
  std::optional<std::string> no_migrations;  // why the OS tells no migration count
  std::optional<std::string> no_throttle;    // why no throttle count is read
  std::int64_t interval_ms = 1000;
  std::int64_t baseline_ms = 0;
  std::int64_t window_ms = 0;
  // The instant (since the start) of the sample that brought the soak's stop
  // request: a worker that a stop signal ended then, or later, was stopped
  // with the soak (a service manager stops the whole group at once).
  std::optional<double> stopped_at_s;
  // The instant of the sample that found the launcher ended by a signal (it
  // was killed): its workers end with it (SIGKILL), the load's doing, never
  // theirs; a launcher that returned did so because its workers had ended.
  std::optional<double> load_killed_at_s;
  // The other tasks seen on a processor (its index) over the interval after
  // it fell short: "pid 1234 `sh`, user root, 47 %".
  std::map<std::int32_t, std::string> others_on_cpu;
  // The machine checks read since the start, classified; why none can be
  // read, where so; whether one of the node's fails the soak.
  std::vector<MachineCheck> machine_checks;
  std::optional<std::string> no_machine_checks;
  std::string machine_checks_source;
  bool fail_on_node_machine_checks = false;
};

struct SoakVerdict {
  Outcome overall = Outcome::kPass;
  std::vector<CpuVerdict> cpus;                      // in the order of the summaries judged
  std::vector<std::string> not_judged;               // the names of the rules not judged on some processor
  std::vector<MachineCheck> machine_checks;          // every one read, the node's and the cores'
  std::optional<std::string> machine_checks_unread;  // why none could be read
  std::string machine_checks_source;                 // where they were read
  bool node_machine_checks_fail = false;             // the node's fail the soak
  /// The exit status the verdict gives (StatusOf).
  int Status() const;
};

/// The lowest number of intervals that a baseline, and the rest after it,
/// must hold for the work rate to be judged: a rate over fewer varies by a
/// tenth on an idle VM.
inline constexpr std::int64_t kMinRateIntervals = 5;

/// Fewer other processors of a kind than this and the peer rule is not judged.
inline constexpr std::size_t kMinPeers = 3;

/// Judges every processor by every rule, under `thresholds`:
/// - ended: a worker that ended fails it, but for one that a stop signal
///   ended (or whose status is not known) in the sample of the soak's own
///   stop request or after it;
/// - pinned: an affinity read back that was not the processor alone;
/// - migrations: a worker the kernel moved to another processor after it was
///   pinned (its cumulative count rose); not judged where the OS keeps none;
/// - busy: the lowest busy share, net of steal, of a whole window below
///   min_busy; a soak shorter than a window is one window; not judged before
///   any interval ended (a processor of an ended soak that never saw one is
///   incomplete), nor (while it goes on) before a whole window; where it would
///   pass, not judged over a stretch that the soak did not watch;
/// - rate: the lowest work rate of a whole window after the baseline more than
///   max_rate_drop below the baseline's; where no whole window follows the
///   baseline, the rest of the soak is one window once it holds
///   kMinRateIntervals; not judged without a pass count, with a baseline or
///   rest too short, or a baseline of no work;
/// - peer: the work rate after the baseline more than max_peer_gap below the
///   median of its peers: processors of the same core type with as many
///   loaded SMT siblings; not judged with fewer than kMinPeers, or with no rate;
/// - throttle: a thermal throttle count that rose; not judged without one;
/// - computed: a wrong result of the workers' checks (ComputedRule);
/// - machine-check: a machine check of its core (its own, or its SMT
///   sibling's, in a core-scoped bank) read during the soak; not judged where
///   none can be read. The node's machine checks fail no processor; with
///   fail_on_node_machine_checks, they fail the soak.
/// Each failed busy, rate and peer rule names its cause (CauseOf); a window
/// stolen more than kDisturbingSteal makes busy not judged, with steal its
/// cause; a worker ended by SIGKILL or a stop signal (not the soak's own
/// stop), and a worker unpinned or moved, are causes from outside too. A
/// processor that fails a rule with no outside cause fails; else one with a
/// disturbed rule is incomplete, and so is one of a soak cut short or with a
/// stretch not watched; else it passes. `places` is parallel to `summaries` (empty entries where not
/// known).
SoakVerdict JudgeSoak(const std::vector<CpuSummary>& summaries, const std::vector<CpuPlace>& places,
                      const Thresholds& thresholds, const SoakEnd& end);

/// "not watched from 5 s to 50 s", "... and 2 more times (52 s in all)".
std::string UnwatchedText(const Unwatched& unwatched);

/// Whether the soak watched `summary`'s processor over (about) a whole
/// interval: before that, nothing of it is judged.
bool WatchedAnInterval(const CpuSummary& summary, std::int64_t interval_ms);

/// "CPU 0 (kernel CPU 4)", or "CPU 0" where the OS's number is not known.
std::string CpuName(std::int32_t index, const CpuPlace& place);

/// The same, with its core and SMT siblings where it shares a core:
/// "CPU 14 (kernel CPU 14, core 7 with CPU 15)"; a reason names it so.
std::string CpuNameWithCore(std::int32_t index, const CpuPlace& place);

/// The name of a rule status in the report: "passed", "failed", "not judged".
std::string RuleStatusName(RuleStatus status);

/// The exit status of an outcome: 0 pass, 1 a processor fell short, 4 incomplete.
int StatusOf(Outcome outcome);

/// "PASS", "FAIL", "INCOMPLETE".
std::string OutcomeName(Outcome outcome);

}  // namespace soak

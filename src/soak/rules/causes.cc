#include "soak/rules/causes.h"

#include <algorithm>

#include "soak/rules/format.h"

namespace soak {
namespace {

bool Explains(const std::optional<double>& share, double shortfall) {
  return share && *share >= std::max(kLeastEvidence, shortfall / 2);
}

std::string Percent(double share) {
  // Whole percents: the readings are of one interval's resolution.
  return FixedText(share * 100, 0) + " %";
}

}  // namespace

Cause CauseOf(double shortfall, const Evidence& evidence, std::optional<double> steal,
              const CauseContext& context) {
  if (Explains(evidence.quota, shortfall)) {
    return {CauseKind::kQuota, true,
            "a CPU quota held it back: the soak's cgroup was throttled " + Percent(*evidence.quota) +
                " of the time"};
  }
  const std::string named = context.others ? " (" + *context.others + ")" : std::string();
  if (Explains(evidence.waited, shortfall)) {
    return {CauseKind::kOtherTask, true, "another task took " + Percent(*evidence.waited) + named};
  }
  // Without the workers' wait, the processor's own time on other work tells the same.
  if (!evidence.waited && Explains(evidence.others, shortfall)) {
    return {CauseKind::kOtherTask, true, "another task took " + Percent(*evidence.others) + named};
  }
  if (Explains(evidence.absent, shortfall)) {
    // Stopped (SIGSTOP, a debugger) from outside; else not runnable of its own.
    if (Explains(evidence.stopped, shortfall)) {
      return {CauseKind::kDidNotRun, true,
              "the worker was stopped for " + Percent(evidence.stopped) + " of it"};
    }
    return {CauseKind::kDidNotRun, false,
            "the worker did not run for " + Percent(*evidence.absent) +
                " of it (not runnable: it slept or blocked)"};
  }
  if (steal && *steal > kDisturbingSteal) {
    return {
        CauseKind::kSteal, true,
        "the hypervisor stole " + Percent(*steal) + " of it (more than " + Percent(kDisturbingSteal) + ")"};
  }
  if (context.time_share) {
    // A time share short of its own with nothing read to say what ran: the worker did not.
    return {CauseKind::kDidNotRun, false,
            "the worker did not run for " + Percent(shortfall) + " of it (no reading tells why)"};
  }
  if (evidence.mean_mhz && context.reference_mhz &&
      *evidence.mean_mhz < *context.reference_mhz * (1 - kFrequencyDrop)) {
    return {CauseKind::kFrequency, false,
            "its clock fell to " + FixedText(*evidence.mean_mhz, 0) + " MHz from " +
                FixedText(*context.reference_mhz, 0) + " MHz (its own and its peers')"};
  }
  if (evidence.throttle_rises > 0) {
    return {CauseKind::kThermal, false,
            "thermal throttling: " + (evidence.throttle_rises == 1
                                          ? std::string("one event")
                                          : std::to_string(evidence.throttle_rises) + " events")};
  }
  return {CauseKind::kCore, false,
          "ran slow at full time share, with no other task, steal, quota, throttling or frequency drop "
          "seen: the core itself"};
}

Cause CauseOver(double from_s, double to_s, double shortfall, const Evidence& evidence,
                std::optional<double> steal, const CauseContext& context) {
  // The end is read at the sample after it: within an interval of the stretch's end.
  if (context.ended_s && *context.ended_s <= to_s + 1e-9) {
    (void)from_s;  // a stretch after the end holds none of the worker's work: the end's too
    return {CauseKind::kEnded, context.ended_from_outside,
            std::string(context.ended_from_outside ? "its worker ended from outside at "
                                                   : "its worker ended at ") +
                SecondsShort(*context.ended_s)};
  }
  return CauseOf(shortfall, evidence, steal, context);
}

std::string CauseName(CauseKind kind) {
  switch (kind) {
    case CauseKind::kQuota:
      return "quota";
    case CauseKind::kOtherTask:
      return "other task";
    case CauseKind::kDidNotRun:
      return "did not run";
    case CauseKind::kSteal:
      return "steal";
    case CauseKind::kFrequency:
      return "frequency";
    case CauseKind::kThermal:
      return "thermal";
    case CauseKind::kCore:
      return "core";
    case CauseKind::kEnded:
      return "ended";
    case CauseKind::kMoved:
      return "moved";
  }
  return "core";
}

}  // namespace soak

#pragma once

// Why a processor fell short: the cause a failed window's readings show, and
// whether it came from outside the processor (then the soak says nothing of
// the processor, and the processor is not failed but disturbed).

#include <cstdint>
#include <optional>
#include <string>

#include "soak/rules/figures.h"

namespace soak {

enum class CauseKind {
  kQuota,      // the soak's cgroups were throttled by a CPU quota
  kOtherTask,  // another task took the processor
  kDidNotRun,  // the worker neither ran nor waited to run: stopped (from outside), or not runnable
  kSteal,      // the hypervisor ran something else on the processor's host CPU
  kFrequency,  // the processor's clock fell below its own earlier and its peers'
  kThermal,    // thermal throttle events
  kCore,       // none of these: the core itself
  kEnded,      // a worker ended by a signal from outside (SIGKILL, SIGTERM, ...)
  kMoved,      // a worker re-pinned or moved from outside
};

struct Cause {
  CauseKind kind = CauseKind::kCore;
  bool outside = false;  // from outside the processor: the processor is disturbed, not failed
  std::string text;      // "another task took 48 % (pid 1234 `sh`, user root)"
};

/// The steal share of a whole window past which the hypervisor, not the
/// processor, is what the window shows: the busy rule's default allows
/// the processor itself a tenth of its time, and a window stolen more than
/// that is judged on too little of it. This project's KVM hosts stole 0.03 %
/// of their CPUs' time since boot, and none over 10 s of a soak.
inline constexpr double kDisturbingSteal = 0.10;

/// An outside share explains a shortfall when it is at least half of it, and
/// at least this much: below it, a reading is the sampling's noise.
inline constexpr double kLeastEvidence = 0.02;

/// A clock this much below its reference is a frequency drop.
inline constexpr double kFrequencyDrop = 0.05;

/// What the cause's judgment knows beyond the window's own readings.
struct CauseContext {
  // The clock the processor ran at before and its peers do (the higher of
  // its own mean over the soak and its peers' median), where read.
  std::optional<double> reference_mhz;
  // The other tasks seen on the processor over the interval after it fell
  // short: "pid 1234 `sh`, user root, 47 %".
  std::optional<std::string> others;
  // The shortfall is of the worker's time share (busy): it is never the
  // core's own, and with no reading to tell more it is the worker not having run.
  bool time_share = false;
  // A worker of the processor ended then (from outside: killed, or by a
  // stop signal): a shortfall over a stretch that reaches it is its end's.
  std::optional<double> ended_s;
  bool ended_from_outside = false;
};

/// The cause of a shortfall of `shortfall` (a share: 1 - busy, the rate's
/// drop, the peer gap) over a stretch with `evidence` and `steal`, in this
/// order: a CPU quota (a throttled cgroup also makes its workers wait),
/// another task, the worker not running, steal above kDisturbingSteal, a
/// frequency drop, thermal throttling, else the core itself.
Cause CauseOf(double shortfall, const Evidence& evidence, std::optional<double> steal,
              const CauseContext& context);

/// CauseOf, but for a stretch from `from_s` to `to_s` that reaches the
/// instant a worker ended: that end is the cause.
Cause CauseOver(double from_s, double to_s, double shortfall, const Evidence& evidence,
                std::optional<double> steal, const CauseContext& context);

/// The name of a cause in the report: "quota", "other task", "did not run",
/// "steal", "frequency", "thermal", "core", "ended", "moved".
std::string CauseName(CauseKind kind);

}  // namespace soak

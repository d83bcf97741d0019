#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soak/rules/duration.h"
#include "soak/rules/figures.h"
#include "soak/rules/verdict.h"

namespace soak {

/// The soak as it starts, after its first sample.
struct SoakStart {
  std::vector<std::int32_t> cpus;  // the judged processors, ascending
  std::int32_t workers = 0;
  Duration duration;
  double started_at = 0;  // seconds since 1970 UTC
};

/// The soak so far, after each sample, judged by the verdict's own rules.
struct Progress {
  std::int64_t elapsed_ms = 0;
  Duration duration;
  std::size_t holding = 0;  // processors that failed no rule so far
  std::size_t total = 0;
  bool judged = true;  // false until a first interval has ended: nothing judged yet
  std::optional<double> hottest_c{};
  std::optional<std::string> hottest_from{};
};

/// A processor of a forever soak that failed a rule: the soak ends.
struct Shortfall {
  std::string cpu;  // CpuName
  std::int64_t at_ms = 0;
  std::vector<std::string> reasons;
};

/// The figures so far, after each sample, and the sample's judgment (the
/// one the status line and a forever soak's stop read too).
struct SoFar {
  double started_at = 0;  // seconds since 1970 UTC
  std::int64_t elapsed_ms = 0;
  std::vector<CpuSummary> summaries;  // in the plan's order
  std::vector<CpuPlace> places;
  SoakEnd end;
  SoakVerdict verdict;  // of `summaries` as `end` says
};

/// What the watch tells as it goes; each call has nothing to do by default.
class Observer {
 public:
  Observer() = default;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  virtual ~Observer() = default;

  virtual void Started(const SoakStart& /*start*/) {}
  /// The figures of the interval each processor's last sample closed.
  virtual void Interval(const std::vector<IntervalFigures>& /*rows*/) {}
  virtual void Progressed(const Progress& /*progress*/) {}
  virtual void FellShort(const Shortfall& /*shortfall*/) {}
  /// Whether Sampled is wanted: the watch makes its figures only then.
  virtual bool WantsSoFar() const { return false; }
  /// The figures so far, after every sample (the first too).
  virtual void Sampled(const SoFar& /*so_far*/) {}
  /// The watch has taken its last sample.
  virtual void Stopped() {}
};

}  // namespace soak

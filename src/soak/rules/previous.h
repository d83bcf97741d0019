#pragma once

// The soak before this one at the same report path, as this one finds its
// report: one that ended without a verdict because the machine restarted
// under it, or because it was killed.

#include <cstdint>
#include <optional>
#include <string>

namespace soak {

/// What tells a run of the soak, and its process, from every other.
struct RunIdentity {
  std::string id;             // random, made at the soak's start: 32 hex digits
  std::int64_t pid = 0;       // its process
  std::string process_start;  // when that process started (platform::ProcessStartTime)
  std::string boot_id;        // the boot it ran in (platform::BootId)
};

/// Why the soak before this one has no verdict.
enum class PreviousEnd { kRestarted, kKilled };

/// The soak before this one, which ended without a verdict.
struct PreviousRun {
  PreviousEnd end = PreviousEnd::kKilled;
  std::string run_id;
  double started_at = 0;  // seconds since 1970 UTC
  double ran_s = 0;       // how long it had run by its last report
  bool read = false;      // whether it had read the processors at all by then
};

/// What a report found at the soak's report path says of the soak that wrote it.
struct FoundReport {
  std::string state;  // "running", "finished", "not_run"; empty: before version 3 (finished)
  RunIdentity run;
  double started_at = 0;
  double ran_s = 0;
  bool read = false;                    // it has a last reading
  std::optional<PreviousRun> previous;  // what it told of the soak before it
};

/// What this soak makes of the report it found.
struct PreviousFinding {
  std::optional<PreviousRun> previous;  // a soak before this one ended without a verdict
  bool still_runs = false;              // the soak that writes the report runs now
};

/// Judges a report found at the path, `this_boot` whether its boot id names
/// this boot, `start_of_its_pid` the start of the process that now has its
/// pid (nothing: none has). A report still "running":
/// - from another boot: the machine restarted under that soak;
/// - from this boot, its pid now a process started at another time, or none:
///   that soak was killed (a pod's soak reuses the pids of the one before);
/// - from this boot, its very process: that soak still runs.
/// A finished report tells nothing; one of a soak that did not run passes on
/// what it told of the soak before it, which no verdict has told since.
PreviousFinding JudgePrevious(const FoundReport& found, bool this_boot,
                              const std::optional<std::string>& start_of_its_pid);

/// "restarted", "killed": the end's name in the report and in compare's line.
std::string PreviousEndName(PreviousEnd end);

/// "the soak started at 2026-12-28 00:00:00 UTC ended without a verdict after
/// at least 2 h 13 min: the machine restarted" (or "...: the soak was
/// killed"), the time that of its last report.
std::string PreviousLine(const PreviousRun& previous);

}  // namespace soak

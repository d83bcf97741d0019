#include "soak/rules/previous.h"

#include "soak/rules/format.h"

namespace soak {

PreviousFinding JudgePrevious(const FoundReport& found, bool this_boot,
                              const std::optional<std::string>& start_of_its_pid) {
  PreviousFinding finding;
  if (found.state == "not_run") {
    finding.previous = found.previous;
    return finding;
  }
  if (found.state != "running") return finding;
  if (this_boot && start_of_its_pid && !found.run.process_start.empty() &&
      *start_of_its_pid == found.run.process_start) {
    finding.still_runs = true;
    return finding;
  }
  finding.previous = PreviousRun{.end = this_boot ? PreviousEnd::kKilled : PreviousEnd::kRestarted,
                                 .run_id = found.run.id,
                                 .started_at = found.started_at,
                                 .ran_s = found.ran_s,
                                 .read = found.read};
  return finding;
}

std::string PreviousEndName(PreviousEnd end) {
  return end == PreviousEnd::kRestarted ? "restarted" : "killed";
}

std::string PreviousLine(const PreviousRun& previous) {
  // Its last report is at most a minute older than its end.
  const std::string when =
      previous.read ? "after at least " + SecondsText(previous.ran_s) : "before its first reading";
  return "the soak started at " + UtcClock(previous.started_at) + " ended without a verdict " + when + ": " +
         (previous.end == PreviousEnd::kRestarted ? "the machine restarted" : "the soak was killed");
}

}  // namespace soak

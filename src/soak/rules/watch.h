#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "soak/rules/kept_output.h"
#include "soak/rules/observer.h"
#include "soak/rules/options.h"
#include "soak/rules/plan.h"
#include "soak/rules/readings.h"
#include "soak/rules/tracker.h"
#include "soak/rules/verdict.h"

namespace soak {

/// How long the program's workers may take to start and pin themselves.
inline constexpr std::int64_t kStartUpLimitMs = 30'000;

/// A stretch between two samples longer than this was not watched (the soak
/// was suspended, or too slow to sample): its sample came more than two
/// intervals later than planned (a slow reading is not a missed one), and the
/// stretch is longer than half a window, the longest an interval may be: up to
/// that the windows judge a stretch as they judge an interval.
std::int64_t UnwatchedAfterMs(std::int64_t interval_ms, std::int64_t window_ms);

/// How long the soak, once it has read the load's end, waits for its own stop
/// request: a stop of the whole group (a service manager's, or `kill -TERM`
/// of the soak's and the load's groups) may end the load a moment before the
/// soak hears of it, and then the two are one stop.
inline constexpr std::int64_t kStopAfterLoadMs = 500;

/// How the start of the load went.
struct StartUp {
  std::optional<platform::EndStatus> refused;  // the program ended before it loaded anything
  std::string output;                          // what it wrote until then
  std::optional<std::string> stopped_by;       // a stop request came first
  std::optional<std::int64_t> no_worker_ms;    // it ran this long, past the limit, without starting a worker
};

/// How the soak's watch ended, and what it saw.
struct Watched {
  std::optional<std::string> stopped_by;  // a stop request ended it early
  bool load_ended = false;                // the load ended by itself, not in the sample of a stop request
  bool fell_short = false;                // forever: a processor failed a rule
  std::int64_t ran_ms = 0;
  double started_at = 0;  // seconds since 1970 UTC
  std::vector<CpuSummary> summaries;
  std::vector<CpuPlace> places;
  std::vector<std::vector<PlotPoint>> series;  // Tracker::PlotSeries, in the plan's order
  SoakEnd end;                                 // as the verdict judged it
  SoakVerdict verdict;                         // the last sample's judgment: the soak's
  // Why a reading is missing on every processor, as the last sample found.
  std::optional<std::string> temperature_reason, frequency_reason, throttle_reason, migrations_reason;
};

/// Watches a started load through `readings`: finds its workers, samples
/// every interval into the tracker, judges as it goes, and tells `observer`
/// (the outputs) what it saw.
class Watch {
 public:
  Watch(const Plan& plan, const Options& options, Readings& readings);

  /// Waits until every planned worker runs pinned to its processor (or
  /// `limit_ms` has passed), or the program has ended, or a stop request.
  StartUp AwaitWorkers(std::int64_t limit_ms = kStartUpLimitMs);

  /// Samples every interval until the duration is up, a stop request, the
  /// load's end, or (forever) a processor's failure. A sample far later than
  /// planned (UnwatchedAfterMs) closes no interval: the stretch before it is
  /// told as not watched.
  Watched Run(Observer& observer);

 private:
  struct Worker {
    std::size_t position = 0;  // of its processor in the plan
    WorkerSample last;
    double previous_cpu_seconds = 0;  // as the reading before the last
  };

  void Discover();
  void ReadMachineChecks();
  void ReadWorkers(bool with_migrations);
  Sample TakeSample(bool with_migrations);
  bool AllPinned() const;
  // One sample's figures and their one judgment.
  struct Judged {
    std::vector<CpuSummary> summaries;
    SoakEnd end;
    SoakVerdict verdict;
  };

  SoakEnd EndOf(bool ended, bool cut_short);
  // The other tasks of the processors that fell short with another task as
  // the cause: a first reading of a processor's tasks when it does, named
  // from the next one (or, at the end, one an interval later).
  bool NameOthers(const SoakVerdict& verdict, bool last);
  SoakVerdict Judge(const std::vector<CpuSummary>& summaries, const SoakEnd& end) const;
  void Tell(Observer& observer, const Judged& judged, double started_at, std::int64_t elapsed_ms);

  Plan plan_;
  Options options_;
  Readings& readings_;
  std::int64_t baseline_ms_;
  std::int64_t window_ms_;
  std::int64_t unwatched_after_ms_;
  Tracker tracker_;
  std::vector<CpuPlace> places_;
  std::map<std::int32_t, std::size_t> position_of_cpu_;
  std::map<std::int64_t, Worker> workers_;
  platform::SensorReadings last_sensors_;
  KeptOutput output_;
  std::optional<double> quota_throttled_s_;  // as the last sample read it
  std::int64_t last_read_ms_ = 0;            // when the workers were last read
  std::map<std::int32_t, std::vector<platform::TaskOnCpu>>
      first_tasks_;                                    // by processor, awaiting a second reading
  std::map<std::int32_t, std::string> others_on_cpu_;  // named
  std::int64_t start_ms_ = 0;
  // The machine checks read so far, and the processor index of each kernel
  // CPU that the soak loads or that shares a core with one.
  std::vector<MachineCheck> machine_checks_;
  std::optional<std::string> no_machine_checks_;
  std::string machine_checks_source_;
  std::map<std::int32_t, std::int32_t> index_of_os_cpu_;
};

}  // namespace soak

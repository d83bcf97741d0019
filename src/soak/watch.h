#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_process.h"
#include "platform/load_watch.h"
#include "platform/pass_page.h"
#include "soak/kept_output.h"
#include "soak/options.h"
#include "soak/plan.h"
#include "soak/report.h"
#include "soak/series_files.h"
#include "soak/tracker.h"

namespace soak {

/// How long the program's workers may take to start and pin themselves.
inline constexpr std::int64_t kStartUpLimitMs = 30'000;

/// How the start of the load went.
struct StartUp {
  std::optional<platform::EndStatus> refused;  // the program ended before it loaded anything
  std::string output;                          // what it wrote until then
  std::optional<std::string> stopped_by;       // a stop request came first
  std::optional<std::int64_t> no_worker_ms;    // it ran this long, past the limit, without starting a worker
};

/// How the soak's watch ended.
struct Finish {
  std::optional<std::string> stopped_by;  // a stop request ended it early
  bool load_ended = false;                // the load ended by itself
  bool fell_short = false;                // forever: a processor failed a rule
  std::int64_t ran_ms = 0;
};

/// Watches a started load: finds its workers, samples every interval, and
/// keeps the figures that the verdicts and the outputs are made of.
class Watch {
 public:
  /// `program`: the path of the program that runs the load.
  Watch(const Plan& plan, const Options& options, std::string program, const platform::PassPage* page,
        platform::LoadProcess& load);

  void AddNote(std::string note) { notes_.push_back(std::move(note)); }

  /// Called by Run with the figures so far, judged as they go, after every
  /// sample (the first too): what the metrics show while the soak runs.
  void OnSample(std::function<void(const SoakResult&)> hook) { on_sample_ = std::move(hook); }

  /// Waits until every planned worker runs pinned to its processor (or the
  /// start-up limit has passed), or the program has ended, or a stop request.
  /// The limit is kStartUpLimitMs; HEATSPINDLE_SEAM_START_UP_LIMIT_MS sets
  /// another, for tests.
  StartUp AwaitWorkers();

  /// Samples every interval until the duration is up, a stop request, the
  /// load's end, or (forever) a processor's failure; the rows go to `csv`.
  Finish Run(CsvWriter& csv);

  /// The soak's result once it has ended; `load_ended`: how the load ended, when it did before its time.
  SoakResult Result(const Finish& finish, const std::optional<std::string>& load_ended) const;
  std::vector<std::vector<PlotPoint>> Series() const;

 private:
  struct Worker {
    std::size_t position = 0;  // of its processor in the plan
    WorkerSample last;
  };

  void Discover();
  void ReadWorkers(bool with_migrations);
  Sample TakeSample(bool with_migrations);
  bool AllPinned() const;
  void Announce() const;
  void ShowStatus(std::int64_t elapsed_ms) const;
  void ClearStatus() const;
  RunInfo Info(const Finish& finish, bool with_machine = true) const;
  SoakResult SoFar(std::int64_t elapsed_ms) const;
  SoakEnd EndOf(bool ended, bool cut_short) const;

  Plan plan_;
  Options options_;
  std::string program_;
  const platform::PassPage* page_;
  platform::LoadProcess& load_;
  std::int64_t baseline_ms_;
  std::int64_t window_ms_;
  Tracker tracker_;
  std::vector<CpuPlace> places_;
  std::map<std::int32_t, std::size_t> position_of_cpu_;
  std::map<std::int64_t, Worker> workers_;
  std::vector<std::string> notes_;
  platform::SensorReadings last_sensors_;
  KeptOutput output_;
  bool terminal_;
  bool control_sequences_;         // the terminal erases a line's rest when asked
  mutable std::size_t shown_ = 0;  // the length of the status line on the terminal
  double started_at_ = 0;
  std::int64_t start_ms_ = 0;
  std::function<void(const SoakResult&)> on_sample_;
};

}  // namespace soak

#include "soak/rules/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "soak/rules/result.h"

namespace {

using soak::Outcome;
using soak::RuleStatus;

// What one processor's worker does at an instant of a fake soak.
struct WorkerState {
  double busy = 1.0;                       // its CPU time per second
  double rate = 1e6;                       // passes per second
  bool running = true;                     // false: ended ("killed by signal 9")
  bool stop_signal = false;                // ended by SIGTERM ("killed by signal 15") instead
  bool crashed = false;                    // ended by SIGSEGV ("killed by signal 11") instead
  bool reaped = false;                     // ended, and reaped by its launcher: no reading
  std::vector<std::int32_t> allowed = {};  // its affinity; empty: its processor alone
  std::uint64_t migrations = 0;            // the kernel's count of its moves
};

// Processor `cpu`'s worker at `t_s` seconds.
using Script = std::function<WorkerState(std::int32_t cpu, double t_s)>;

constexpr std::int64_t kLoadId = 100;
constexpr std::int64_t kFirstWorker = 200;

// A machine of `cpus` processors, one worker each, whose clock moves only
// while the watch waits: a soak of minutes runs in microseconds, and every
// reading adds up from what the script says.
class FakeReadings final : public soak::Readings {
 public:
  FakeReadings(std::int32_t cpus, Script script) : cpus_(cpus), script_(std::move(script)) {
    for (std::int32_t cpu = 0; cpu < cpus; ++cpu) totals_[cpu] = {};
  }

  std::optional<std::int64_t> stop_at_ms;       // a SIGINT then
  std::optional<std::int64_t> load_ends_at_ms;  // the load's own end then
  bool load_killed = true;                      // ... by a signal; else it returned (exit status 0)
  bool starts_workers = true;
  // A SIGINT that arrives while the workers are read at this instant or later,
  // after the watch last asked for one.
  std::optional<std::int64_t> stop_while_reading_at_ms;
  // The soak itself stopped (SIGSTOP) from the first instant to the second:
  // a wait that reaches the first ends at the second.
  std::optional<std::pair<std::int64_t, std::int64_t>> suspended_ms;
  // Machine-check records the OS logs at an instant (ms), with the kernel's
  // time of them where `traced` (a trace event's); `unavailable`: none can be read.
  std::vector<std::pair<std::int64_t, soak::MachineCheckRecord>> machine_checks;
  bool traced = true;
  std::optional<double> since_s;  // when the reading began
  std::optional<std::string> unavailable;

  std::int64_t MonotonicMs() override { return now_ms_; }
  double WallClockSeconds() override { return 1798416000 + static_cast<double>(now_ms_) / 1000; }
  std::int64_t LoadId() override { return kLoadId; }
  std::optional<platform::EndStatus> WaitForLoad(std::int64_t milliseconds) override {
    const std::int64_t until = now_ms_ + std::max<std::int64_t>(milliseconds, 1);
    // Stops short at a stop request or the load's end, as the real wait does.
    std::int64_t to = until;
    if (stop_at_ms && *stop_at_ms > now_ms_) to = std::min(to, *stop_at_ms);
    if (load_ends_at_ms && *load_ends_at_ms > now_ms_) to = std::min(to, *load_ends_at_ms);
    Advance(to);
    Suspend();
    if (load_ends_at_ms && now_ms_ >= *load_ends_at_ms)
      return load_killed ? platform::EndStatus{.by_signal = true, .code = 15} : platform::EndStatus{};
    return std::nullopt;
  }
  std::optional<std::string> WaitForStop(std::int64_t milliseconds) override {
    std::int64_t to = now_ms_ + milliseconds;
    if (stop_at_ms && *stop_at_ms > now_ms_) to = std::min(to, *stop_at_ms);
    Advance(to);
    Suspend();
    return StopRequested();
  }
  std::string LoadOutput() override { return {}; }
  platform::EndStatus EndLoad() override { return {.by_signal = true, .code = 15}; }
  std::optional<std::string> StopRequested() override {
    if ((stop_at_ms && now_ms_ >= *stop_at_ms) || stop_heard_) return "SIGINT";
    return std::nullopt;
  }
  std::vector<std::int64_t> ChildrenOf(std::int64_t id) override {
    std::vector<std::int64_t> ids;
    if (id != kLoadId || !starts_workers) return ids;
    for (std::int32_t cpu = 0; cpu < cpus_; ++cpu) ids.push_back(kFirstWorker + cpu);
    return ids;
  }
  std::optional<platform::ProcessReading> Candidate(std::int64_t id) override {
    auto reading = Worker(id);
    if (reading) reading->index = static_cast<std::int32_t>(id - kFirstWorker);
    return reading;
  }
  std::optional<platform::ProcessReading> Worker(std::int64_t id) override {
    const auto cpu = static_cast<std::int32_t>(id - kFirstWorker);
    if (cpu < 0 || cpu >= cpus_) return std::nullopt;
    const WorkerState state = Now(cpu);
    if (state.reaped) return std::nullopt;
    platform::ProcessReading reading;
    reading.id = id;
    reading.running = state.running;
    if (!state.running) {
      reading.end = state.stop_signal ? "killed by signal 15"
                    : state.crashed   ? "killed by signal 11"
                                      : "killed by signal 9";
      reading.stop_signal = state.stop_signal;
      reading.killed = !state.stop_signal && !state.crashed;
    }
    if (stop_while_reading_at_ms && now_ms_ >= *stop_while_reading_at_ms) stop_heard_ = true;
    reading.allowed = state.allowed.empty() ? std::vector<std::int32_t>{cpu} : state.allowed;
    reading.cpu_seconds = totals_[cpu].cpu_s;
    return reading;
  }
  std::optional<std::uint64_t> Migrations(std::int64_t id) override {
    return Now(static_cast<std::int32_t>(id - kFirstWorker)).migrations;
  }
  std::optional<std::string> MigrationsReason() override { return std::nullopt; }
  std::vector<platform::CpuIdentity> Identities(const std::vector<std::int32_t>& indices) override {
    std::vector<platform::CpuIdentity> identities;
    for (const std::int32_t index : indices) {
      platform::CpuIdentity identity;
      identity.index = identity.os_cpu = index;
      identity.package = 0;
      identity.core = index;
      identity.siblings = {index};
      identity.os_name = "kernel CPU " + std::to_string(index);
      identities.push_back(identity);
    }
    return identities;
  }
  soak::MachineCheckReading MachineChecks() override {
    soak::MachineCheckReading reading{.unavailable = unavailable,
                                      .source = "fake",
                                      .vendor = "GenuineIntel",
                                      .apic_ids = {},
                                      .records = {},
                                      .since_monotonic_s = since_s};
    for (; given_ < machine_checks.size() && machine_checks[given_].first <= now_ms_; ++given_) {
      soak::MachineCheckRecord record = machine_checks[given_].second;
      if (traced) record.monotonic_s = static_cast<double>(machine_checks[given_].first) / 1000;
      reading.records.push_back(record);
    }
    return reading;
  }
  std::vector<platform::ProcessorTimes> ProcessorTimes() override {
    std::vector<platform::ProcessorTimes> times;
    for (const auto& [cpu, total] : totals_) {
      times.push_back({.cpu = cpu,
                       .total_s = total.wall_s,
                       .idle_s = total.wall_s - total.cpu_s,
                       .iowait_s = 0.0,
                       .steal_s = 0.0});
    }
    return times;
  }
  platform::SensorReadings Sensors(const std::vector<std::int32_t>& cpus) override {
    platform::SensorReadings sensors;
    for (const std::int32_t cpu : cpus) {
      platform::CpuSensors one;
      one.cpu = cpu;
      one.throttle_count = 0;
      sensors.cpus.push_back(one);
    }
    sensors.temperature_reason = sensors.frequency_reason = "not in this fake";
    return sensors;
  }
  bool HasPassCount() override { return true; }
  std::optional<std::uint64_t> Passes(std::int32_t cpu) override {
    return static_cast<std::uint64_t>(totals_[cpu].passes);
  }
  // The workers check their work once every 1024 passes, rightly.
  std::optional<pass_page::CheckReading> Checks(std::int32_t cpu) override {
    pass_page::CheckReading reading;
    reading.checks = static_cast<std::uint64_t>(totals_[cpu].passes) / 1024;
    return reading;
  }

 private:
  struct Totals {
    double wall_s = 0, cpu_s = 0, passes = 0;
  };

  WorkerState Now(std::int32_t cpu) const { return script_(cpu, static_cast<double>(now_ms_) / 1000); }

  // A wait that reached the soak's suspension ends at its end; the load ran on meanwhile.
  void Suspend() {
    if (suspended_ms && now_ms_ >= suspended_ms->first && now_ms_ < suspended_ms->second)
      Advance(suspended_ms->second);
  }

  // Moves the clock on in steps of 100 ms, the script read at each.
  void Advance(std::int64_t to_ms) {
    while (now_ms_ < to_ms) {
      const std::int64_t step = std::min<std::int64_t>(100, to_ms - now_ms_);
      const double step_s = static_cast<double>(step) / 1000;
      for (auto& [cpu, total] : totals_) {
        const WorkerState state = Now(cpu);
        total.wall_s += step_s;
        if (!state.running) continue;
        total.cpu_s += state.busy * step_s;
        total.passes += state.rate * step_s;
      }
      now_ms_ += step;
    }
  }

  std::int32_t cpus_;
  Script script_;
  std::int64_t now_ms_ = 0;
  std::size_t given_ = 0;
  bool stop_heard_ = false;
  std::map<std::int32_t, Totals> totals_;
};

// Records what the watch tells.
struct Recorder final : soak::Observer {
  int started = 0, stopped = 0, progressed = 0;
  std::size_t rows = 0;
  std::vector<std::string> shortfalls;
  void Started(const soak::SoakStart& start) override { started += static_cast<int>(start.cpus.size()); }
  void Interval(const std::vector<soak::IntervalFigures>& figures) override { rows += figures.size(); }
  void Progressed(const soak::Progress& /*progress*/) override { ++progressed; }
  void FellShort(const soak::Shortfall& shortfall) override { shortfalls.push_back(shortfall.cpu); }
  void Stopped() override { ++stopped; }
};

soak::Plan PlanOf(std::int32_t cpus) {
  soak::Plan plan;
  plan.runs = true;
  for (std::int32_t cpu = 0; cpu < cpus; ++cpu) plan.cpus.push_back({.cpu = cpu});
  return plan;
}

soak::Options OptionsOf(std::int64_t duration_ms) {
  soak::Options options;
  options.duration =
      duration_ms < 0 ? soak::Duration{.forever = true} : soak::Duration{.milliseconds = duration_ms};
  return options;
}

// The failed and not judged rules of each processor: "ended", "peer" ...
std::vector<std::string> FailedRules(const soak::CpuVerdict& verdict) {
  std::vector<std::string> failed;
  for (const soak::RuleResult& rule : verdict.rules) {
    if (rule.status == RuleStatus::kFailed && std::ranges::find(failed, rule.rule) == failed.end())
      failed.push_back(rule.rule);
  }
  return failed;
}

TEST(Watch, EachFaultFailsItsProcessorAloneByItsRule) {
  struct Case {
    std::string name;
    std::int64_t duration_ms;
    Script script;
    std::vector<std::vector<std::string>> failed;  // per processor
    Outcome faulty;  // the outcome of the processor with a fault: a fault from outside leaves it incomplete
  };
  const WorkerState steady;
  const std::vector<Case> cases = {
      {"all steady", 40'000, [&](std::int32_t, double) { return steady; }, {{}, {}, {}, {}}, Outcome::kPass},
      {"a worker that crashes at 12 s",
       40'000,
       [&](std::int32_t cpu, double t) {
         return WorkerState{.running = cpu != 1 || t < 12, .crashed = true};
       },
       {{}, {"ended", "busy", "rate", "peer"}, {}, {}},  // it did no more work
       Outcome::kFail},
      {"a worker killed at 12 s",
       40'000,
       [&](std::int32_t cpu, double t) { return WorkerState{.running = cpu != 1 || t < 12}; },
       {{}, {"ended", "busy", "rate", "peer"}, {}, {}},
       Outcome::kIncomplete},
      {"a worker whose affinity widens at 20 s",
       40'000,
       [&](std::int32_t cpu, double t) {
         return cpu == 2 && t >= 20 ? WorkerState{.allowed = {0, 1, 2, 3}} : steady;
       },
       {{}, {}, {"pinned"}, {}},
       Outcome::kIncomplete},
      {"a worker that the kernel moved at 20 s",
       40'000,
       [&](std::int32_t cpu, double t) { return WorkerState{.migrations = cpu == 3 && t >= 20 ? 1U : 0U}; },
       {{}, {}, {}, {"migrations"}},
       Outcome::kIncomplete},
      {"a stall of 12 s",
       40'000,
       [&](std::int32_t cpu, double t) {
         return cpu == 0 && t >= 20 && t < 32 ? WorkerState{.busy = 0, .rate = 0} : steady;
       },
       {{"busy", "rate", "peer"}, {}, {}, {}},
       Outcome::kFail},
      {"a peer at half the rate of the others",
       40'000,
       [&](std::int32_t cpu, double) { return WorkerState{.rate = cpu == 3 ? 5e5 : 1e6}; },
       {{}, {}, {}, {"peer"}},
       Outcome::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReadings readings(4, c.script);
    const soak::Options options = OptionsOf(c.duration_ms);
    soak::Watch watch(PlanOf(4), options, readings);
    const soak::StartUp start_up = watch.AwaitWorkers(1000);
    ASSERT_FALSE(start_up.refused || start_up.no_worker_ms || start_up.stopped_by);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_EQ(watched.ran_ms, c.duration_ms);
    EXPECT_FALSE(watched.end.cut_short);
    EXPECT_EQ(recorder.started, 4);
    EXPECT_EQ(recorder.stopped, 1);
    EXPECT_EQ(recorder.rows, 4U * 40);  // one row per processor and second
    const soak::SoakVerdict verdict =
        soak::JudgeSoak(watched.summaries, watched.places, options.thresholds, watched.end);
    ASSERT_EQ(verdict.cpus.size(), c.failed.size());
    for (std::size_t i = 0; i < c.failed.size(); ++i) {
      EXPECT_EQ(FailedRules(verdict.cpus[i]), c.failed[i]) << "CPU " << i;
      EXPECT_EQ(verdict.cpus[i].state, c.failed[i].empty() ? Outcome::kPass : c.faulty) << "CPU " << i;
    }
  }
}

// forever ends at the first failure, naming the processor; a stop request
// or the load's end cuts a fixed soak short.
TEST(Watch, HowItEnds) {
  const Script ends_at_12 = [](std::int32_t cpu, double t) {
    return WorkerState{.running = cpu != 2 || t < 12, .crashed = true};
  };
  {
    FakeReadings readings(4, ends_at_12);
    readings.stop_at_ms = 60'000;  // should it not end by itself
    soak::Watch watch(PlanOf(4), OptionsOf(-1), readings);
    watch.AwaitWorkers(1000);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_TRUE(watched.fell_short);
    EXPECT_EQ(recorder.shortfalls, std::vector<std::string>{"CPU 2 (kernel CPU 2)"});
    EXPECT_GE(watched.ran_ms, 12'000);
    EXPECT_LE(watched.ran_ms, 14'000);
  }
  // A worker killed from outside disturbs its processor, no failure of its own:
  // forever goes on judging the others until its operator's stop, then ends incomplete (4).
  {
    const Script killed_at_12 = [](std::int32_t cpu, double t) {
      return WorkerState{.running = cpu != 2 || t < 12};
    };
    FakeReadings readings(4, killed_at_12);
    readings.stop_at_ms = 40'000;
    soak::Watch watch(PlanOf(4), OptionsOf(-1), readings);
    watch.AwaitWorkers(1000);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_FALSE(watched.fell_short);
    EXPECT_EQ(recorder.shortfalls, std::vector<std::string>{});
    EXPECT_GE(watched.ran_ms, 39'000);  // on to the stop, well past the kill
    EXPECT_EQ(watched.verdict.overall, Outcome::kIncomplete);
    EXPECT_EQ(watched.verdict.Status(), 4);
    EXPECT_EQ(watched.verdict.cpus[2].state, Outcome::kIncomplete);
    EXPECT_EQ(watched.verdict.cpus[0].state, Outcome::kPass);
  }
  const Script steady = [](std::int32_t, double) { return WorkerState{}; };
  {
    FakeReadings readings(2, steady);
    readings.stop_at_ms = 5500;
    soak::Watch watch(PlanOf(2), OptionsOf(40'000), readings);
    watch.AwaitWorkers(1000);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_EQ(watched.stopped_by, "SIGINT");
    EXPECT_TRUE(watched.end.cut_short);
    EXPECT_EQ(soak::JudgeSoak(watched.summaries, watched.places, {}, watched.end).overall,
              Outcome::kIncomplete);
  }
  {
    FakeReadings readings(2, steady);
    readings.load_ends_at_ms = 8000;
    soak::Watch watch(PlanOf(2), OptionsOf(40'000), readings);
    watch.AwaitWorkers(1000);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_TRUE(watched.load_ended);
    EXPECT_TRUE(watched.end.cut_short);
  }
}

// A program that starts no worker is told after the limit; one that ends
// at once refused its arguments.
TEST(Watch, StartUp) {
  const Script steady = [](std::int32_t, double) { return WorkerState{}; };
  {
    FakeReadings readings(2, steady);
    readings.starts_workers = false;
    soak::Watch watch(PlanOf(2), OptionsOf(10'000), readings);
    const soak::StartUp start_up = watch.AwaitWorkers(500);
    ASSERT_TRUE(start_up.no_worker_ms);
    EXPECT_GE(*start_up.no_worker_ms, 500);
  }
  {
    FakeReadings readings(2, steady);
    readings.load_ends_at_ms = 0;
    readings.starts_workers = false;
    soak::Watch watch(PlanOf(2), OptionsOf(10'000), readings);
    EXPECT_TRUE(watch.AwaitWorkers(500).refused);
  }
}

// Every sample is judged once, and nothing fails before it could be
// measured: until a first interval has ended no rule fails, the status
// says so, and a soak that ends before one judges nothing and passes nothing.
TEST(Watch, NothingFailsBeforeItCanBeMeasured) {
  struct Told final : soak::Observer {
    std::vector<soak::Progress> progress;
    std::vector<soak::SoakVerdict> verdicts;
    void Progressed(const soak::Progress& p) override { progress.push_back(p); }
    bool WantsSoFar() const override { return true; }
    void Sampled(const soak::SoFar& so_far) override { verdicts.push_back(so_far.verdict); }
  };
  const Script steady = [](std::int32_t, double) { return WorkerState{}; };
  struct Case {
    std::string name;
    std::int64_t duration_ms;
    std::optional<std::int64_t> stop_at_ms;
    Outcome overall;
  };
  const std::vector<Case> cases = {
      {"a fixed soak", 6000, std::nullopt, Outcome::kPass},
      {"forever, stopped after some intervals", -1, 3500, Outcome::kPass},
      {"forever, stopped before the first interval ended", -1, 400, Outcome::kIncomplete},
      {"a fixed soak stopped before the first interval ended", 6000, 400, Outcome::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReadings readings(4, steady);
    readings.stop_at_ms = c.stop_at_ms;
    soak::Watch watch(PlanOf(4), OptionsOf(c.duration_ms), readings);
    watch.AwaitWorkers(1000);
    Told told;
    const soak::Watched watched = watch.Run(told);
    ASSERT_EQ(told.progress.size(), told.verdicts.size());
    ASSERT_GE(told.progress.size(), 2U);
    EXPECT_FALSE(told.progress.front().judged);
    for (std::size_t i = 0; i < told.progress.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i));
      const soak::Progress& progress = told.progress[i];
      EXPECT_EQ(progress.holding, progress.total);
      EXPECT_EQ(progress.total, 4U);
      for (const soak::CpuVerdict& cpu : told.verdicts[i].cpus)
        EXPECT_EQ(FailedRules(cpu), std::vector<std::string>{});
    }
    // The soak's verdict is its last sample's judgment.
    EXPECT_EQ(watched.verdict.overall, told.verdicts.back().overall);
    EXPECT_EQ(watched.verdict.overall, c.overall);
    EXPECT_EQ(told.progress.back().judged, c.overall == Outcome::kPass);
  }
}

// A stretch the soak did not see (the soak itself suspended, its samples far
// later than planned) passes nothing: busy is not judged over it, and the
// verdict line tells it. A wait up to UnwatchedAfterMs is an interval.
TEST(Watch, AStretchNotWatchedPassesNothing) {
  const Script stall_20_to_24 = [](std::int32_t, double t) {
    return t >= 20 && t < 24 ? WorkerState{.busy = 0, .rate = 0} : WorkerState{};
  };
  const Script steady = [](std::int32_t, double) { return WorkerState{}; };
  struct Case {
    std::string name;
    std::int64_t duration_ms;  // -1: forever, stopped at 70 s
    Script script;
    std::pair<std::int64_t, std::int64_t> suspended_ms;
    Outcome overall;
    std::string busy, line;
  };
  const std::vector<Case> cases = {
      {"suspended from 5 s past the end of 40 s, the worker stalled within",
       40'000,
       stall_20_to_24,
       {5000, 50'000},
       Outcome::kIncomplete,
       "not judged: not watched from 4 s to 50 s",
       "Verdict: INCOMPLETE - not watched from 4 s to 50 s; 1 of 1 CPU held while watched; 3 rules not "
       "judged (busy, rate, peer)"},
      {"suspended 16 s, longer than half the window",
       60'000,
       steady,
       {10'000, 26'000},
       Outcome::kIncomplete,
       "not judged: not watched from 9 s to 26 s",
       "Verdict: INCOMPLETE - not watched from 9 s to 26 s; 1 of 1 CPU held while watched; 2 rules not "
       "judged (busy, peer)"},
      {"suspended 14 s: a long interval",
       60'000,
       steady,
       {10'000, 24'000},
       Outcome::kPass,
       "passed",
       "Verdict: PASS - 1 of 1 CPU held for 1 min; 1 rule not judged (peer)"},
      {"forever, suspended, then stopped",
       -1,
       steady,
       {10'000, 30'000},
       Outcome::kIncomplete,
       "not judged: not watched from 9 s to 30 s",
       "Verdict: INCOMPLETE - not watched from 9 s to 30 s; 1 of 1 CPU held while watched; 3 rules not "
       "judged (busy, rate, peer)"},
  };
  EXPECT_EQ(soak::UnwatchedAfterMs(1000, 30'000), 15'000);
  EXPECT_EQ(soak::UnwatchedAfterMs(1000, 2000), 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReadings readings(1, c.script);
    readings.suspended_ms = c.suspended_ms;
    if (c.duration_ms < 0) readings.stop_at_ms = 70'000;
    const soak::Options options = OptionsOf(c.duration_ms);
    soak::Watch watch(PlanOf(1), options, readings);
    watch.AwaitWorkers(1000);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    ASSERT_EQ(watched.verdict.cpus.size(), 1U);
    EXPECT_EQ(watched.verdict.overall, c.overall);
    EXPECT_EQ(watched.verdict.cpus[0].Reasons(), std::vector<std::string>{});
    const auto busy = std::ranges::find(watched.verdict.cpus[0].rules, "busy", &soak::RuleResult::rule);
    EXPECT_EQ(soak::RuleStatusName(busy->status) + (busy->detail.empty() ? "" : ": " + busy->detail), c.busy);
    soak::RunInfo info;
    info.planned = options.duration;
    info.ran_s = static_cast<double>(watched.ran_ms) / 1000;
    info.stopped_by = watched.stopped_by;
    info.interval_ms = options.interval_ms;
    EXPECT_EQ(soak::VerdictLine(
                  soak::MakeResult(info, watched.summaries, watched.places, watched.series, watched.verdict)),
              c.line);
  }
}

// A stop of the whole group (SIGTERM to the soak, the launcher and the
// workers at once) fails no processor: a worker that a stop signal ended in
// the sample of the soak's own stop, or after it, was stopped with the soak,
// even when the load's end came first. Such an end without the soak's stop,
// or before it, is a worker's end as any other.
TEST(Watch, AStopOfTheWholeGroupIsNoFailure) {
  const auto stopped_from = [](double from_s) {
    return [from_s](std::int32_t, double t) {
      return t >= from_s ? WorkerState{.running = false, .stop_signal = true} : WorkerState{};
    };
  };
  // CPU 0's worker reaped by its launcher before the soak read its end, CPU 1's as before.
  const auto one_reaped_from = [](double from_s) {
    return [from_s](std::int32_t cpu, double t) {
      return t >= from_s ? WorkerState{.running = false, .stop_signal = cpu == 1, .reaped = cpu == 0}
                         : WorkerState{};
    };
  };
  struct Case {
    std::string name;
    std::int64_t duration_ms;  // -1: forever
    Script script;
    std::optional<std::int64_t> stop_at_ms, stop_while_reading_at_ms, load_ends_at_ms;
    Outcome overall;
    bool load_ended;
  };
  const std::vector<Case> cases = {
      {"the soak and its workers at once",
       40'000,
       stopped_from(5),
       5000,
       {},
       {},
       Outcome::kIncomplete,
       false},
      {"the load first, the soak 100 ms later",
       40'000,
       stopped_from(5),
       5100,
       {},
       5000,
       Outcome::kIncomplete,
       false},
      {"forever: the load first, the soak 100 ms later",
       -1,
       stopped_from(5),
       5100,
       {},
       5000,
       Outcome::kPass,
       false},
      // A launcher stopped first kills its workers; the soak's own stop follows.
      {"forever: the workers killed, the soak 100 ms later",
       -1,
       [](std::int32_t, double t) { return t >= 5 ? WorkerState{.running = false} : WorkerState{}; },
       5100,
       {},
       {},
       Outcome::kPass,
       false},
      {"the soak's stop while its sample is read",
       40'000,
       stopped_from(5),
       {},
       5000,
       {},
       Outcome::kIncomplete,
       false},
      {"the soak's stop while its last sample is read: it ran its time",
       40'000,
       stopped_from(40),
       {},
       40'000,
       {},
       Outcome::kPass,
       false},
      {"a worker its launcher reaped first",
       40'000,
       one_reaped_from(5),
       5000,
       {},
       {},
       Outcome::kIncomplete,
       false},
      // Stopped from outside, not with the soak: disturbed.
      {"the workers alone, no stop of the soak",
       40'000,
       stopped_from(5),
       {},
       {},
       {},
       Outcome::kIncomplete,
       false},
      {"a worker its launcher reaped first, no stop of the soak",
       40'000,
       one_reaped_from(5),
       {},
       {},
       {},
       Outcome::kFail,
       false},
      {"the workers, the soak 3 s later", 40'000, stopped_from(5), 8000, {}, {}, Outcome::kIncomplete, false},
      {"the load alone, no stop of the soak",
       40'000,
       [](std::int32_t, double) { return WorkerState{}; },
       {},
       {},
       5000,
       Outcome::kIncomplete,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReadings readings(2, c.script);
    readings.stop_at_ms = c.stop_at_ms;
    readings.stop_while_reading_at_ms = c.stop_while_reading_at_ms;
    readings.load_ends_at_ms = c.load_ends_at_ms;
    soak::Watch watch(PlanOf(2), OptionsOf(c.duration_ms), readings);
    ASSERT_FALSE(watch.AwaitWorkers(1000).stopped_by);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_EQ(watched.verdict.overall, c.overall);
    EXPECT_EQ(watched.load_ended, c.load_ended);
    // A fixed soak that passed ran its time: no stop is told (its report would say it was stopped).
    if (c.duration_ms > 0 && c.overall == Outcome::kPass) {
      EXPECT_FALSE(watched.stopped_by);
    }
    // A worker's end from outside fails "ended" as disturbed: its processor is incomplete.
    const bool disturbed =
        c.name == "the workers alone, no stop of the soak" || c.name == "the workers, the soak 3 s later";
    for (const soak::CpuVerdict& cpu : watched.verdict.cpus) {
      const std::vector<std::string> failed = FailedRules(cpu);
      EXPECT_EQ(std::ranges::find(failed, "ended") != failed.end(), c.overall == Outcome::kFail || disturbed);
      if (c.overall != Outcome::kFail && !disturbed) {
        EXPECT_EQ(failed, std::vector<std::string>{});
      }
    }
    // Every end is still listed, the stop's too.
    for (const soak::CpuSummary& cpu : watched.summaries) EXPECT_EQ(cpu.ended.size(), c.load_ended ? 0U : 1U);
    // The load's end is read at once; alone, it waits kStopAfterLoadMs for a stop, no longer.
    if (c.load_ended) {
      EXPECT_NEAR(static_cast<double>(watched.ran_ms), 5000, 50);
      EXPECT_EQ(readings.MonotonicMs(), 5000 + soak::kStopAfterLoadMs);
    }
  }
}

// A launcher killed takes its workers along (SIGKILL as it ends): the load
// ended, and no processor failed of it. A launcher that returned did so
// because its workers had ended: a worker killed so fails "ended", from
// outside: its processor is incomplete, disturbed.
TEST(Watch, WorkersTakenAlongByTheirKilledLauncherFailNothing) {
  const Script killed_from_5 = [](std::int32_t, double t) {
    return t >= 5 ? WorkerState{.running = false} : WorkerState{};
  };
  for (const bool launcher_killed : {true, false}) {
    SCOPED_TRACE(launcher_killed ? "the launcher killed" : "the launcher returned");
    FakeReadings readings(2, killed_from_5);
    readings.load_ends_at_ms = 5000;
    readings.load_killed = launcher_killed;
    soak::Watch watch(PlanOf(2), OptionsOf(40'000), readings);
    watch.AwaitWorkers(1000);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_TRUE(watched.load_ended);
    EXPECT_EQ(watched.verdict.overall, Outcome::kIncomplete);
    for (const soak::CpuVerdict& cpu : watched.verdict.cpus)
      EXPECT_EQ(FailedRules(cpu),
                launcher_killed ? std::vector<std::string>{} : std::vector<std::string>{"ended"});
  }
}

}  // namespace

// A machine check of a core fails that processor from the instant the
// kernel logged it; one of the node's fails none (but the soak, when told
// to); forever ends at a core's.
TEST(Watch, MachineChecksFailTheirCoreAlone) {
  const auto record = [](std::int32_t cpu, std::int32_t bank, std::uint64_t status) {
    soak::MachineCheckRecord r;
    r.os_cpu = cpu;
    r.bank = bank;
    r.status = status;
    return r;
  };
  const auto steady = [](std::int32_t, double) { return WorkerState{}; };
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "from the kernel log");
    FakeReadings readings(4, steady);
    readings.traced = traced;
    readings.machine_checks = {{20'300, record(2, 1, 0x9000000000000134)},
                               {25'000, record(1, 7, 0x9000000000000090)}};
    const soak::Options options = OptionsOf(40'000);
    soak::Watch watch(PlanOf(4), options, readings);
    ASSERT_FALSE(watch.AwaitWorkers(1000).refused);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    const soak::SoakVerdict verdict =
        soak::JudgeSoak(watched.summaries, watched.places, options.thresholds, watched.end);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(FailedRules(verdict.cpus[i]),
                i == 2 ? std::vector<std::string>{"machine-check"} : std::vector<std::string>{})
          << "CPU " << i;
    // The trace's own time, else the sample's that read it.
    EXPECT_EQ(verdict.cpus[2].Reasons(),
              std::vector<std::string>{std::string("corrected machine check in bank 1 at ") +
                                       (traced ? "20.3 s" : "21 s") +
                                       " (a data cache read error, status 0x9000000000000134)"});
    ASSERT_EQ(verdict.machine_checks.size(), 2U);
    EXPECT_EQ(verdict.machine_checks[1].scope, soak::MachineCheckScope::kNode);
    EXPECT_EQ(verdict.machine_checks[1].cpu, 1);
  }
  {
    FakeReadings readings(4, steady);
    soak::Options options = OptionsOf(40'000);
    options.fail_on_node_machine_checks = true;
    // The first traced before the reading began (a record the kernel had logged before): not counted.
    readings.since_s = 2;
    readings.machine_checks = {{1'500, record(0, 1, 0x9000000000000134)},
                               {30'000, record(3, 4, 0x900000000000009f)}};
    soak::Watch watch(PlanOf(4), options, readings);
    ASSERT_FALSE(watch.AwaitWorkers(1000).refused);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    const soak::SoakVerdict verdict =
        soak::JudgeSoak(watched.summaries, watched.places, options.thresholds, watched.end);
    for (const auto& cpu : verdict.cpus) EXPECT_EQ(cpu.state, Outcome::kPass);
    EXPECT_EQ(verdict.overall, Outcome::kFail);  // the node's, with --node-machine-checks fail
    EXPECT_EQ(verdict.machine_checks.size(), 1U);
  }
  {
    FakeReadings readings(4, steady);
    readings.machine_checks = {{50'000, record(0, 0, 0x9000000000000005)}};
    soak::Watch watch(PlanOf(4), OptionsOf(-1), readings);
    ASSERT_FALSE(watch.AwaitWorkers(1000).refused);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_TRUE(watched.fell_short);
    EXPECT_EQ(recorder.shortfalls, std::vector<std::string>{"CPU 0 (kernel CPU 0)"});
    EXPECT_EQ(watched.ran_ms, 50'000);
  }
  {
    FakeReadings readings(4, steady);
    readings.unavailable = "no machine-check records can be read (not root)";
    soak::Watch watch(PlanOf(4), OptionsOf(12'000), readings);
    ASSERT_FALSE(watch.AwaitWorkers(1000).refused);
    Recorder recorder;
    const soak::Watched watched = watch.Run(recorder);
    EXPECT_EQ(watched.end.no_machine_checks, readings.unavailable);
  }
}

#include "soak/rules/watch.h"

#include <algorithm>

#include "soak/rules/format.h"

namespace soak {
namespace {

constexpr std::int64_t kStartUpPollMs = 20;
// The workers' migration counts are read every this many samples and at the
// last: the count is cumulative, so no move between two readings is lost.
constexpr std::int64_t kMigrationsEvery = 5;

std::vector<std::int32_t> CpusOf(const Plan& plan) {
  std::vector<std::int32_t> cpus;
  for (const PlannedCpu& planned : plan.cpus) cpus.push_back(planned.cpu);
  return cpus;
}

}  // namespace

std::int64_t UnwatchedAfterMs(std::int64_t interval_ms, std::int64_t window_ms) {
  return std::max(3 * interval_ms, window_ms / 2);
}

Watch::Watch(const Plan& plan, const Options& options, Readings& readings)
    : plan_(plan),
      options_(options),
      readings_(readings),
      baseline_ms_((options.thresholds.baseline ? *options.thresholds.baseline
                                                : DefaultBaseline(options.duration, options.interval_ms))
                       .milliseconds),
      window_ms_(WindowOf(options.thresholds).milliseconds),
      unwatched_after_ms_(UnwatchedAfterMs(options.interval_ms, window_ms_)),
      tracker_(plan, baseline_ms_, window_ms_),
      places_(plan.cpus.size()) {
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) position_of_cpu_[plan_.cpus[i].cpu] = i;
  const std::vector<platform::CpuIdentity> identities = readings_.Identities(CpusOf(plan_));
  for (std::size_t i = 0; i < identities.size() && i < places_.size(); ++i) {
    const platform::CpuIdentity& identity = identities[i];
    places_[i] = CpuPlace{.os_cpu = identity.os_cpu,
                          .group = identity.group,
                          .os_name = identity.os_name,
                          .package = identity.package,
                          .core = identity.core,
                          .siblings = identity.siblings,
                          .core_type = identity.core_type};
  }
  // Where a machine check names a kernel CPU, the soak's index of it: the
  // loaded processors' and their SMT siblings'.
  std::vector<std::int32_t> siblings;
  for (std::size_t i = 0; i < identities.size() && i < places_.size(); ++i) {
    if (identities[i].os_cpu >= 0) index_of_os_cpu_[identities[i].os_cpu] = identities[i].index;
    for (const std::int32_t sibling : identities[i].siblings) {
      if (!position_of_cpu_.contains(sibling) && std::ranges::find(siblings, sibling) == siblings.end())
        siblings.push_back(sibling);
    }
  }
  if (!siblings.empty()) {
    for (const platform::CpuIdentity& identity : readings_.Identities(siblings)) {
      if (identity.os_cpu >= 0) index_of_os_cpu_[identity.os_cpu] = identity.index;
    }
  }
}

void Watch::ReadMachineChecks() {
  MachineCheckReading reading = readings_.MachineChecks();
  no_machine_checks_ = reading.unavailable;
  machine_checks_source_ = reading.source;
  const double now_s = double(readings_.MonotonicMs() - start_ms_) / 1000;
  for (const MachineCheckRecord& record : reading.records) {
    if (record.monotonic_s && reading.since_monotonic_s && *record.monotonic_s < *reading.since_monotonic_s)
      continue;
    std::optional<std::int32_t> cpu;
    if (record.os_cpu >= 0) {
      if (const auto found = index_of_os_cpu_.find(record.os_cpu); found != index_of_os_cpu_.end())
        cpu = found->second;
    } else if (record.apic_id) {
      cpu = ProcessorOfApicId(*record.apic_id, reading.apic_ids);
    }
    // The kernel's time of the record where it tells (the monotonic clock, as the soak's).
    const double at_s =
        record.monotonic_s ? std::clamp(*record.monotonic_s - double(start_ms_) / 1000, 0.0, now_s) : now_s;
    machine_checks_.push_back(Classify(record, reading.vendor, at_s, cpu));
  }
}

void Watch::Discover() {
  // Once every planned worker is known there is nothing left to find: the
  // launcher starts each one once.
  std::size_t planned = 0;
  for (const PlannedCpu& cpu : plan_.cpus) planned += static_cast<std::size_t>(cpu.workers);
  if (workers_.size() >= planned) return;
  std::vector<std::int64_t> ids;
  if (plan_.direct_core) {
    ids.push_back(readings_.LoadId());
  } else {
    ids = readings_.ChildrenOf(readings_.LoadId());
  }
  for (const std::int64_t id : ids) {
    if (workers_.contains(id)) continue;
    const auto reading = readings_.Candidate(id);
    if (!reading || !reading->running) continue;
    // "core" mode: the started process is the worker of the plan's one processor.
    const std::optional<std::int32_t> index = plan_.direct_core ? plan_.cpus.front().cpu : reading->index;
    if (!index) continue;
    const auto found = position_of_cpu_.find(*index);
    if (found == position_of_cpu_.end()) continue;  // a rejected index: it ends by itself
    Worker worker;
    worker.position = found->second;
    worker.last.id = id;
    workers_.emplace(id, worker);
  }
}

void Watch::ReadWorkers(bool with_migrations) {
  for (auto& [id, worker] : workers_) {
    WorkerSample& last = worker.last;
    last.migrations.reset();
    if (!last.running) continue;  // an ended worker stays ended; its id may be reused
    const auto reading = readings_.Worker(id);
    if (!reading) {
      // Gone between two readings: reaped (by its launcher) before its end was read.
      last.running = false;
      last.unread = true;
      if (!last.end) {
        last.end = "reaped before its exit status could be read";
        last.cause = EndCause::kUnknown;
      }
      continue;
    }
    last.running = reading->running;
    last.end = reading->end;
    last.cause = reading->stop_signal ? EndCause::kStopSignal
                 : reading->killed    ? EndCause::kKilled
                 : reading->end       ? EndCause::kOther
                                      : EndCause::kUnknown;
    const std::int32_t cpu = plan_.cpus[worker.position].cpu;
    if (reading->running) {
      last.pinned = reading->allowed == std::vector<std::int32_t>{cpu};
      last.allowed = CpuList(reading->allowed);
      if (with_migrations) last.migrations = readings_.Migrations(id);
    }
    last.cpu_seconds = std::max(last.cpu_seconds, reading->cpu_seconds);
    last.wait_seconds = reading->wait_seconds;
  }
  // A processor whose workers ran less than min_busy of the time since the
  // last reading: are they stopped? Read only then (stat is costly).
  const std::int64_t now_ms = readings_.MonotonicMs();
  const double since_s = double(now_ms - last_read_ms_) / 1000;
  last_read_ms_ = now_ms;
  std::vector<double> ran_s(plan_.cpus.size(), 0);
  for (auto& [id, worker] : workers_) {
    ran_s[worker.position] += worker.last.cpu_seconds - worker.previous_cpu_seconds;
    worker.previous_cpu_seconds = worker.last.cpu_seconds;
  }
  for (auto& [id, worker] : workers_) {
    worker.last.stopped = worker.last.running && since_s > 0 &&
                          ran_s[worker.position] < options_.thresholds.min_busy * since_s &&
                          readings_.WorkerStopped(id);
  }
}

bool Watch::AllPinned() const {
  std::vector<std::int32_t> pinned(plan_.cpus.size(), 0);
  for (const auto& [id, worker] : workers_) {
    if (worker.last.running && worker.last.pinned) ++pinned[worker.position];
  }
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) {
    if (pinned[i] < plan_.cpus[i].workers) return false;
  }
  return true;
}

StartUp Watch::AwaitWorkers(std::int64_t limit_ms) {
  const std::int64_t begin = readings_.MonotonicMs();
  while (readings_.MonotonicMs() - begin < limit_ms) {
    const auto ended = readings_.WaitForLoad(kStartUpPollMs);
    output_.Add(readings_.LoadOutput());
    StartUp start_up;
    if (auto stop = readings_.StopRequested()) {
      start_up.stopped_by = stop;
      return start_up;
    }
    if (ended && (!plan_.runs || workers_.empty() || plan_.cpus.empty())) {
      start_up.refused = ended;
      start_up.output = output_.Text();
      return start_up;
    }
    if (ended) break;  // it ended after its workers had started: the watch tells how
    if (!plan_.runs) continue;
    Discover();
    ReadWorkers(false);
    if (!plan_.cpus.empty() && AllPinned()) break;
  }
  if (!plan_.runs) {
    // A program that should have refused these arguments and still runs.
    StartUp start_up;
    start_up.refused = readings_.EndLoad();
    start_up.output = output_.Text();
    return start_up;
  }
  StartUp start_up;
  if (!plan_.cpus.empty() && workers_.empty()) start_up.no_worker_ms = readings_.MonotonicMs() - begin;
  start_up.output = output_.Text();
  return start_up;
}

Sample Watch::TakeSample(bool with_migrations) {
  Discover();
  ReadWorkers(with_migrations);
  Sample sample;
  const std::vector<platform::ProcessorTimes> times = readings_.ProcessorTimes();
  last_sensors_ = readings_.Sensors(CpusOf(plan_));
  sample.cpus.resize(plan_.cpus.size());
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) {
    CpuSample& cpu = sample.cpus[i];
    cpu.cpu = plan_.cpus[i].cpu;
    const auto found = std::ranges::find(times, cpu.cpu, &platform::ProcessorTimes::cpu);
    if (found != times.end()) cpu.times = *found;
    cpu.passes = readings_.Passes(cpu.cpu);
    cpu.checks = readings_.Checks(cpu.cpu);
    if (i < last_sensors_.cpus.size()) cpu.sensors = last_sensors_.cpus[i];
    cpu.sensors.cpu = cpu.cpu;
  }
  for (const auto& [id, worker] : workers_) sample.cpus[worker.position].workers.push_back(worker.last);
  quota_throttled_s_ = readings_.QuotaThrottledSeconds();
  ReadMachineChecks();
  // The instant of the readings is after them, not before: an interval's
  // time then holds all the CPU time read for it.
  sample.elapsed_ms = readings_.MonotonicMs() - start_ms_;
  return sample;
}

SoakEnd Watch::EndOf(bool ended, bool cut_short) {
  SoakEnd end;
  end.forever = options_.duration.forever;
  end.ended = ended;
  end.cut_short = cut_short;
  end.has_pass_count = readings_.HasPassCount();
  if (!end.has_pass_count) end.no_pass_count = "no work count: the pass page could not be made";
  end.no_throttle = last_sensors_.throttle_reason;
  end.no_migrations = readings_.MigrationsReason();
  end.machine_checks = machine_checks_;
  end.no_machine_checks = no_machine_checks_;
  end.machine_checks_source = machine_checks_source_;
  end.fail_on_node_machine_checks = options_.fail_on_node_machine_checks;
  end.interval_ms = options_.interval_ms;
  end.baseline_ms = baseline_ms_;
  end.window_ms = window_ms_;
  end.others_on_cpu = others_on_cpu_;
  return end;
}

namespace {

// "pid 1234 `sh`, user root, 47 %; pid 99 `yes`, user ann, 12 %": the tasks
// that took the most of `interval_s` between two readings, at most three.
std::string NamedTasks(const std::vector<platform::TaskOnCpu>& before,
                       const std::vector<platform::TaskOnCpu>& after, double interval_s) {
  std::vector<std::pair<double, const platform::TaskOnCpu*>> took;
  for (const platform::TaskOnCpu& task : after) {
    const auto earlier = std::ranges::find(before, task.process, &platform::TaskOnCpu::process);
    const double seconds = task.cpu_seconds - (earlier != before.end() ? earlier->cpu_seconds : 0);
    // A share below a hundredth is a reading's noise (the soak's own readings among it).
    if (interval_s > 0 && seconds / interval_s >= 0.01) took.emplace_back(seconds / interval_s, &task);
  }
  std::ranges::sort(took, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (std::size_t i = 0; i < took.size() && i < 3; ++i) {
    const platform::TaskOnCpu& task = *took[i].second;
    if (!text.empty()) text += "; ";
    text += "pid " + std::to_string(task.process) + " `" + task.command + "`, user " + task.user + ", " +
            FixedText(std::min(1.0, took[i].first) * 100, 0) + " %";
  }
  return text.empty() ? "no other task seen there over the next interval" : text;
}

}  // namespace

bool Watch::NameOthers(const SoakVerdict& verdict, bool last) {
  const bool another_task = std::ranges::any_of(verdict.cpus, [](const CpuVerdict& cpu) {
    return std::ranges::any_of(cpu.rules, [](const RuleResult& rule) {
      return rule.cause && rule.cause->kind == CauseKind::kOtherTask;
    });
  });
  if (first_tasks_.empty() && !another_task) return false;  // the soak's every sample while all hold
  std::vector<std::int64_t> except{readings_.LoadId()};
  for (const auto& [id, worker] : workers_) except.push_back(id);
  const double interval_s = double(options_.interval_ms) / 1000;
  bool named = false;
  // The second reading, an interval after the first.
  for (auto& [cpu, before] : first_tasks_) {
    others_on_cpu_[cpu] = NamedTasks(before, readings_.TasksOnCpu(cpu, except), interval_s);
    named = true;
  }
  first_tasks_.clear();
  std::vector<std::int32_t> wanted;
  for (std::size_t i = 0; i < verdict.cpus.size() && i < plan_.cpus.size(); ++i) {
    const std::int32_t cpu = plan_.cpus[i].cpu;
    if (others_on_cpu_.contains(cpu)) continue;
    const bool another_task = std::ranges::any_of(verdict.cpus[i].rules, [](const RuleResult& rule) {
      return rule.cause && rule.cause->kind == CauseKind::kOtherTask;
    });
    if (another_task) wanted.push_back(cpu);
  }
  if (wanted.empty()) return named;
  const std::int64_t begin = readings_.MonotonicMs();
  for (const std::int32_t cpu : wanted) first_tasks_[cpu] = readings_.TasksOnCpu(cpu, except);
  if (!last) return named;
  // The soak ends here: the next interval is waited for now, once.
  const double took_s = double(readings_.MonotonicMs() - begin) / 1000;
  readings_.WaitForStop(options_.interval_ms);
  const double waited_s = double(readings_.MonotonicMs() - begin) / 1000 - took_s;
  // A stop that cut the wait short leaves too little time to tell who ran: nothing is named.
  const bool waited = waited_s >= interval_s / 2;
  if (waited) {
    for (auto& [cpu, before] : first_tasks_)
      others_on_cpu_[cpu] = NamedTasks(before, readings_.TasksOnCpu(cpu, except), waited_s);
  }
  first_tasks_.clear();
  return waited;
}

SoakVerdict Watch::Judge(const std::vector<CpuSummary>& summaries, const SoakEnd& end) const {
  return JudgeSoak(summaries, places_, options_.thresholds, end);
}

void Watch::Tell(Observer& observer, const Judged& judged, double started_at, std::int64_t elapsed_ms) {
  Progress progress;
  progress.elapsed_ms = elapsed_ms;
  progress.duration = options_.duration;
  progress.holding = static_cast<std::size_t>(std::ranges::count_if(
      judged.verdict.cpus, [](const CpuVerdict& cpu) { return cpu.state != Outcome::kFail; }));
  progress.total = judged.verdict.cpus.size();
  progress.judged = std::ranges::any_of(judged.summaries, [this](const CpuSummary& cpu) {
    return WatchedAnInterval(cpu, options_.interval_ms);
  });
  progress.hottest_c = last_sensors_.hottest_c;
  progress.hottest_from = last_sensors_.hottest_from;
  observer.Progressed(progress);
  if (!observer.WantsSoFar()) return;
  observer.Sampled({.started_at = started_at,
                    .elapsed_ms = elapsed_ms,
                    .summaries = judged.summaries,
                    .places = places_,
                    .end = judged.end,
                    .verdict = judged.verdict});
}

Watched Watch::Run(Observer& observer) {
  Watched watched;
  start_ms_ = readings_.MonotonicMs();
  watched.started_at = readings_.WallClockSeconds();
  std::int64_t last_sample_ms = 0;
  {
    const Sample first = TakeSample(true);
    last_sample_ms = first.elapsed_ms;
    tracker_.Add(first, true, quota_throttled_s_);
  }
  SoakStart start{.cpus = CpusOf(plan_), .duration = options_.duration, .started_at = watched.started_at};
  for (const PlannedCpu& planned : plan_.cpus) start.workers += planned.workers;
  observer.Started(start);
  // Each sample is judged once, as the soak then is (going on, or ended),
  // and everything told of it reads that one judgment.
  Judged judged;
  judged.summaries = tracker_.Summaries();
  judged.end = EndOf(false, false);
  judged.verdict = Judge(judged.summaries, judged.end);
  Tell(observer, judged, watched.started_at, 0);
  const Duration& duration = options_.duration;
  std::int64_t next = options_.interval_ms;
  std::int64_t samples = 0;
  std::optional<platform::EndStatus> load_end;
  for (;;) {
    if (!duration.forever) next = std::min(next, duration.milliseconds);
    std::int64_t elapsed = readings_.MonotonicMs() - start_ms_;
    while (elapsed < next && !watched.stopped_by && !watched.load_ended) {
      load_end = readings_.WaitForLoad(next - elapsed);
      watched.load_ended = load_end.has_value();
      readings_
          .LoadOutput();  // drained, so that the pipe never fills; the program writes nothing while it runs
      watched.stopped_by = readings_.StopRequested();
      elapsed = readings_.MonotonicMs() - start_ms_;
    }
    const bool time_up = !duration.forever && elapsed >= duration.milliseconds;
    const Sample sample =
        TakeSample(watched.stopped_by || watched.load_ended || time_up || ++samples % kMigrationsEvery == 0);
    // A stop request that came while the sample was read is that sample's:
    // what it read of the load may already be the stop's doing. So is one
    // that follows the load's end closely: the load's end is read at once,
    // as it left its workers, and may be the first sign of a stop of them all.
    std::optional<std::string> heard = watched.stopped_by;
    if (!heard) heard = readings_.StopRequested();
    if (watched.load_ended && !heard) heard = readings_.WaitForStop(kStopAfterLoadMs);
    // Once the time is up, a stop heard cuts nothing short; its sample is still the stop's.
    if (!time_up) watched.stopped_by = heard;
    // The load's end in the sample of a stop request is part of that stop.
    if (heard) watched.load_ended = false;
    const bool last = watched.stopped_by || watched.load_ended || time_up;
    elapsed = sample.elapsed_ms;
    observer.Interval(
        tracker_.Add(sample, elapsed - last_sample_ms <= unwatched_after_ms_, quota_throttled_s_));
    last_sample_ms = elapsed;
    watched.ran_ms = elapsed;
    judged.summaries = tracker_.Summaries();
    // A fixed soak that did not run its time was cut short; forever has no
    // time of its own, and its operator's stop is its end.
    const bool cut_short =
        !duration.forever ? elapsed < duration.milliseconds || watched.load_ended : watched.load_ended;
    judged.end = last ? EndOf(true, cut_short) : EndOf(false, false);
    if (heard) judged.end.stopped_at_s = double(elapsed) / 1000;
    // A launcher killed by a signal takes its workers along: that is its end.
    if (watched.load_ended && load_end && load_end->by_signal && !plan_.direct_core)
      judged.end.load_killed_at_s = double(elapsed) / 1000;
    judged.verdict = Judge(judged.summaries, judged.end);
    if (NameOthers(judged.verdict, last)) {
      judged.end.others_on_cpu = others_on_cpu_;
      judged.verdict = Judge(judged.summaries, judged.end);
    }
    if (duration.forever && !last) {
      // Every rule as it goes, over whole windows: the first failure ends it,
      // and that judgment is the soak's.
      for (std::size_t i = 0; i < judged.summaries.size(); ++i) {
        if (judged.verdict.cpus[i].state != Outcome::kFail) continue;
        watched.fell_short = true;
        observer.FellShort({.cpu = CpuName(judged.summaries[i].cpu, places_[i]),
                            .at_ms = elapsed,
                            .reasons = judged.verdict.cpus[i].Reasons()});
      }
      if (watched.fell_short) judged.end.ended = true;
    }
    Tell(observer, judged, watched.started_at, elapsed);
    if (last || watched.fell_short) break;
    next = std::max(next + options_.interval_ms, elapsed + options_.interval_ms / 2);
  }
  observer.Stopped();

  watched.end = judged.end;
  watched.verdict = judged.verdict;
  watched.summaries = std::move(judged.summaries);
  watched.places = places_;
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) watched.series.push_back(tracker_.PlotSeries(i));
  watched.temperature_reason = last_sensors_.temperature_reason;
  watched.frequency_reason = last_sensors_.frequency_reason;
  watched.throttle_reason = last_sensors_.throttle_reason;
  watched.migrations_reason = readings_.MigrationsReason();
  return watched;
}

}  // namespace soak

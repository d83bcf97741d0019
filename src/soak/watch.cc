#include "soak/watch.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/stop_requests.h"
#include "soak/number_text.h"
#include "soak/print.h"
#include "utf8.h"

namespace soak {
namespace {

constexpr std::int64_t kStartUpPollMs = 20;
// The workers' migration counts are read every this many samples and at the
// last: the count is cumulative, so no move between two readings is lost.
constexpr std::int64_t kMigrationsEvery = 5;

// The program's workers start and pin themselves within milliseconds; under
// emulation or on a crowded machine it can take seconds. Past the limit the
// soak starts without the missing ones, which then fail their processor. A
// test of a program that never starts one sets a shorter limit.
std::int64_t StartUpLimitMs() {
  const char* seam = std::getenv("HEATSPINDLE_SEAM_START_UP_LIMIT_MS");
  if (seam == nullptr || *seam == '\0') return kStartUpLimitMs;
  std::int64_t limit = 0;
  const auto [end, error] = std::from_chars(seam, seam + std::strlen(seam), limit);
  return error == std::errc() && *end == '\0' && limit > 0 ? limit : kStartUpLimitMs;
}

/// "0-3,7": ascending processors as ranges.
std::string CpuList(const std::vector<std::int32_t>& cpus) {
  std::string text;
  // i stands at the first processor of a run and j moves to its last: for 0,1,2,3,7 the first
  // round writes 0-3 and goes on at the fifth entry, which gives 7 alone.
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

std::string WholeSeconds(std::int64_t milliseconds) {
  // Adding half a second first rounds to the nearest second: 1499 ms gives 1 s, 1500 ms gives 2 s.
  return std::to_string((milliseconds + 500) / 1000) + " s";
}

std::string UtcClock(double seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  const std::tm* parts = std::gmtime(&time);  // one thread: its static result is safe here
  char text[32] = "";
  if (parts != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", parts);
  return text;
}

}  // namespace

Watch::Watch(const Plan& plan, const Options& options, std::string program, const platform::PassPage* page,
             platform::LoadProcess& load)
    : plan_(plan),
      options_(options),
      program_(std::move(program)),
      page_(page),
      load_(load),
      baseline_ms_((options.thresholds.baseline ? *options.thresholds.baseline
                                                : DefaultBaseline(options.duration, options.interval_ms))
                       .milliseconds),
      window_ms_(WindowOf(options.thresholds).milliseconds),
      tracker_(plan, baseline_ms_, window_ms_),
      places_(plan.cpus.size()),
      terminal_(platform::OutputIsTerminal()),
      control_sequences_(terminal_ && platform::TerminalTakesControlSequences()) {
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) position_of_cpu_[plan_.cpus[i].cpu] = i;
  notes_ = plan_.notes;
  std::vector<std::int32_t> indices;
  for (const PlannedCpu& planned : plan_.cpus) indices.push_back(planned.cpu);
  const std::vector<platform::CpuIdentity> identities = platform::ReadCpuIdentities(indices);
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
}

void Watch::Discover() {
  // Once every planned worker is known there is nothing left to find: the
  // launcher starts each one once.
  std::size_t planned = 0;
  for (const PlannedCpu& cpu : plan_.cpus) planned += static_cast<std::size_t>(cpu.workers);
  if (workers_.size() >= planned) return;
  std::vector<std::int64_t> ids;
  if (plan_.direct_core) {
    ids.push_back(load_.Id());
  } else {
    ids = platform::ChildrenOf(load_.Id());
  }
  for (const std::int64_t id : ids) {
    if (workers_.contains(id)) continue;
    const auto reading = platform::ReadNewProcess(id);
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
    const auto reading = platform::ReadKnownProcess(id);
    if (!reading) {
      // Gone between two readings: reaped (by its launcher) before its end was read.
      last.running = false;
      if (!last.end) last.end = "reaped before its exit status could be read";
      continue;
    }
    last.running = reading->running;
    last.end = reading->end;
    const std::int32_t cpu = plan_.cpus[worker.position].cpu;
    if (reading->running) {
      last.pinned = reading->allowed == std::vector<std::int32_t>{cpu};
      last.allowed = CpuList(reading->allowed);
      if (with_migrations) last.migrations = platform::ReadMigrations(id);
    }
    last.cpu_seconds = std::max(last.cpu_seconds, reading->cpu_seconds);
  }
}

// Counts pinned workers by processor, so a surplus on one does not make up for a lack on another.
// With no processors in the plan it is true at once, which AwaitWorkers guards against.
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

StartUp Watch::AwaitWorkers() {
  const std::int64_t begin = platform::MonotonicMilliseconds();
  const std::int64_t limit = StartUpLimitMs();
  while (platform::MonotonicMilliseconds() - begin < limit) {
    const auto ended = load_.WaitFor(kStartUpPollMs);
    output_.Add(load_.ReadOutput());
    StartUp start_up;
    if (auto stop = platform::StopRequested()) {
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
    start_up.refused = load_.End();
    start_up.output = output_.Text();
    return start_up;
  }
  StartUp start_up;
  if (!plan_.cpus.empty() && workers_.empty())
    start_up.no_worker_ms = platform::MonotonicMilliseconds() - begin;
  start_up.output = output_.Text();
  return start_up;
}

Sample Watch::TakeSample(bool with_migrations) {
  Discover();
  ReadWorkers(with_migrations);
  Sample sample;
  const std::vector<platform::ProcessorTimes> times = platform::ReadProcessorTimes();
  std::vector<std::int32_t> cpus;
  for (const PlannedCpu& planned : plan_.cpus) cpus.push_back(planned.cpu);
  last_sensors_ = platform::ReadSensors(cpus);
  sample.cpus.resize(plan_.cpus.size());
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) {
    CpuSample& cpu = sample.cpus[i];
    cpu.cpu = plan_.cpus[i].cpu;
    const auto found = std::ranges::find(times, cpu.cpu, &platform::ProcessorTimes::cpu);
    if (found != times.end()) cpu.times = *found;
    if (page_ != nullptr && cpu.cpu < page_->SlotCount()) cpu.passes = page_->Passes(cpu.cpu);
    if (i < last_sensors_.cpus.size()) cpu.sensors = last_sensors_.cpus[i];
    cpu.sensors.cpu = cpu.cpu;
  }
  for (const auto& [id, worker] : workers_) sample.cpus[worker.position].workers.push_back(worker.last);
  // The instant of the readings is after them, not before: an interval's
  // time then holds all the CPU time read for it.
  sample.elapsed_ms = platform::MonotonicMilliseconds() - start_ms_;
  return sample;
}

void Watch::Announce() const {
  std::vector<std::int32_t> cpus;
  std::int32_t workers = 0;
  for (const PlannedCpu& planned : plan_.cpus) {
    cpus.push_back(planned.cpu);
    workers += planned.workers;
  }
  std::string line = std::string("heatspindle-soak: soaking ") + (cpus.size() == 1 ? "CPU " : "CPUs ") +
                     CpuList(cpus) + " (" + std::to_string(workers) +
                     (workers == 1 ? " worker" : " workers") + ")";
  if (options_.duration.forever) {
    line += " until stopped";
  } else {
    line += " for " + FormatDuration(options_.duration) + ", until " +
            UtcClock(started_at_ + static_cast<double>(options_.duration.milliseconds) / 1000);
  }
  PrintLines(line);
}

SoakEnd Watch::EndOf(bool ended, bool cut_short) const {
  SoakEnd end;
  end.forever = options_.duration.forever;
  end.ended = ended;
  end.cut_short = cut_short;
  end.has_pass_count = page_ != nullptr;
  if (!end.has_pass_count) end.no_pass_count = "no work count: the pass page could not be made";
  end.no_throttle = last_sensors_.throttle_reason;
  end.no_migrations = platform::MigrationsReason();
  end.interval_ms = options_.interval_ms;
  end.baseline_ms = baseline_ms_;
  end.window_ms = window_ms_;
  return end;
}

void Watch::ClearStatus() const {
  platform::WriteText(
      utf8::FromBytes(control_sequences_ ? "\r\x1b[K" : "\r" + std::string(shown_, ' ') + "\r"));
  shown_ = 0;
}

void Watch::ShowStatus(std::int64_t elapsed_ms) const {
  // The verdict's own rules, on what has been seen so far.
  const SoakVerdict verdict =
      JudgeSoak(tracker_.Summaries(), places_, options_.thresholds, EndOf(true, false));
  const auto holding = static_cast<std::size_t>(
      std::ranges::count_if(verdict.cpus, [](const CpuVerdict& cpu) { return cpu.state != Outcome::kFail; }));
  const std::size_t total = verdict.cpus.size();
  std::string line =
      options_.duration.forever
          ? WholeSeconds(elapsed_ms) + " so far"
          : WholeSeconds(std::max<std::int64_t>(0, options_.duration.milliseconds - elapsed_ms)) + " left";
  line += ", " + std::to_string(holding) + " of " + std::to_string(total) + " CPUs holding";
  if (last_sensors_.hottest_c) {
    line += ", hottest " + FixedText(*last_sensors_.hottest_c, 0) + " C";
    if (last_sensors_.hottest_from) line += " (" + *last_sensors_.hottest_from + ")";
  }
  // Redrawn in place: the rest of the old line erased, or covered with blanks
  // where the terminal takes no control sequences.
  const std::size_t cover = shown_ > line.size() ? shown_ - line.size() : 0;
  platform::WriteText(
      utf8::FromBytes("\r" + line + (control_sequences_ ? "\x1b[K" : std::string(cover, ' '))));
  shown_ = line.size();
}

Finish Watch::Run(CsvWriter& csv) {
  Finish finish;
  start_ms_ = platform::MonotonicMilliseconds();
  started_at_ = platform::WallClockSeconds();
  tracker_.Add(TakeSample(true));
  if (terminal_) {
    ShowStatus(0);
  } else {
    Announce();
  }
  std::int64_t next = options_.interval_ms;
  std::int64_t samples = 0;
  for (;;) {
    if (!options_.duration.forever) next = std::min(next, options_.duration.milliseconds);
    std::int64_t elapsed = platform::MonotonicMilliseconds() - start_ms_;
    while (elapsed < next && !finish.stopped_by && !finish.load_ended) {
      finish.load_ended = load_.WaitFor(next - elapsed).has_value();
      load_.ReadOutput();  // drained, so that the pipe never fills; the program writes nothing while it runs
      finish.stopped_by = platform::StopRequested();
      elapsed = platform::MonotonicMilliseconds() - start_ms_;
    }
    const bool last = finish.stopped_by || finish.load_ended ||
                      (!options_.duration.forever && elapsed >= options_.duration.milliseconds);
    const Sample sample = TakeSample(last || ++samples % kMigrationsEvery == 0);
    elapsed = sample.elapsed_ms;
    csv.Write(tracker_.Add(sample));
    if (terminal_) ShowStatus(elapsed);
    finish.ran_ms = elapsed;
    if (options_.duration.forever) {
      // Every rule as it goes, over whole windows: the first failure ends it.
      const std::vector<CpuSummary> summaries = tracker_.Summaries();
      const SoakVerdict verdict = JudgeSoak(summaries, places_, options_.thresholds, EndOf(false, false));
      for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (verdict.cpus[i].state != Outcome::kFail) continue;
        finish.fell_short = true;
        std::string line = "heatspindle-soak: " + CpuName(summaries[i].cpu, places_[i]) + " fell short at " +
                           WholeSeconds(elapsed);
        for (const std::string& reason : verdict.cpus[i].Reasons()) line += ": " + reason;
        if (terminal_) ClearStatus();
        PrintLines(line);
      }
    }
    if (finish.stopped_by || finish.load_ended || finish.fell_short) break;
    if (!options_.duration.forever && elapsed >= options_.duration.milliseconds) break;
    next = std::max(next + options_.interval_ms, elapsed + options_.interval_ms / 2);
  }
  if (terminal_) ClearStatus();
  return finish;
}

RunInfo Watch::Info(const Finish& finish) const {
  RunInfo info;
  info.machine = platform::ReadMachineInfo();
  info.soak_version = HEATSPINDLE_VERSION;
  info.program = program_;
  info.mode_arguments = options_.mode_arguments;
  info.started_at = started_at_;
  info.planned = options_.duration;
  info.ran_s = static_cast<double>(finish.ran_ms) / 1000;
  info.stopped_by = finish.stopped_by;
  info.thresholds = options_.thresholds;
  info.thresholds.baseline = Duration{.milliseconds = baseline_ms_};
  info.thresholds.window = Duration{.milliseconds = window_ms_};
  info.interval_ms = options_.interval_ms;
  info.notes = notes_;
  info.times_reasons = platform::ProcessorTimesReasons();
  info.temperature_reason = last_sensors_.temperature_reason;
  info.frequency_reason = last_sensors_.frequency_reason;
  info.throttle_reason = last_sensors_.throttle_reason;
  info.migrations_reason = platform::MigrationsReason();
  return info;
}

SoakResult Watch::Result(const Finish& finish, const std::optional<std::string>& load_ended) const {
  RunInfo info = Info(finish);
  if (finish.load_ended) info.load_ended = load_ended;
  // A fixed soak that did not run its time was cut short; forever has no
  // time of its own, and its operator's stop is its end.
  const bool cut_short = !options_.duration.forever
                             ? finish.ran_ms < options_.duration.milliseconds || finish.load_ended
                             : finish.load_ended;
  return MakeResult(std::move(info), tracker_.Summaries(), places_, EndOf(true, cut_short));
}

std::vector<std::vector<PlotPoint>> Watch::Series() const {
  std::vector<std::vector<PlotPoint>> series;
  for (std::size_t i = 0; i < plan_.cpus.size(); ++i) series.push_back(tracker_.PlotSeries(i));
  return series;
}

}  // namespace soak

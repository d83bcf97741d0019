#include "soak/app/soak.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "front_end/dispatch.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/culture.h"
#include "platform/load_process.h"
#include "platform/load_watch.h"
#include "platform/output_path.h"
#include "platform/pass_page.h"
#include "platform/process.h"
#include "platform/processor_count.h"
#include "platform/random.h"
#include "platform/run_identity.h"
#include "platform/stop_requests.h"
#include "soak/app/compare_main.h"
#include "soak/app/platform_readings.h"
#include "soak/compare/reports.h"
#include "soak/outputs/output_file.h"
#include "soak/outputs/print.h"
#include "soak/outputs/registry.h"
#include "soak/rules/duration.h"
#include "soak/rules/options.h"
#include "soak/rules/plan.h"
#include "soak/rules/previous.h"
#include "soak/rules/result.h"
#include "soak/rules/watch.h"
#include "utf8.h"

namespace soak {
namespace {

constexpr char kName[] = "heatspindle-soak";

void ErrorLine(const std::string& line) { PrintError(line); }

using Outputs = std::vector<std::unique_ptr<Output>>;

// The outputs asked for on the command line, as the table orders them.
std::vector<NamedOutput> NamedOutputs(const Options& options) {
  std::vector<NamedOutput> named;
  for (const OutputKind& kind : OutputKinds()) {
    const std::string path = options.FileOf(kind.option.name);
    if (!kind.option.name.empty() && kind.option.NamesFile() && !path.empty())
      named.push_back({std::string(kind.option.name), path, {}});
  }
  return named;
}

// Every output the soak writes: those always made, and those asked for.
Outputs MakeOutputs(const Options& options) {
  Outputs outputs;
  for (const OutputKind& kind : OutputKinds()) {
    const std::string path = options.FileOf(kind.option.name);
    // Those always made (the status line or live view, the table) are given --live's value.
    if (kind.option.name.empty()) {
      outputs.push_back(kind.make(kind.option.name, options.live ? "on" : "off"));
    } else if (!path.empty()) {
      outputs.push_back(kind.make(kind.option.name, path));
    }
  }
  return outputs;
}

// This run: a random id, this process and its start, and the boot.
RunIdentity ThisRun() {
  RunIdentity run;
  platform::RandomBlock block{};
  if (platform::FillRandom(block)) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
      run.id += kHex[block[i] >> 4U];
      run.id += kHex[block[i] & 15U];
    }
  }
  run.pid = platform::ThisProcessId();
  run.process_start = platform::ProcessStartTime(run.pid).value_or("");
  run.boot_id = platform::BootId();
  return run;
}

// What the report at `path` says of the soak before this one: read only
// where it is a regular file (never a FIFO, which would wait for a writer).
PreviousFinding FindPrevious(const std::string& path) {
  constexpr std::size_t kLongest = 256U << 20U;
  const auto inspected = platform::InspectOutput(path);
  const auto* place = std::get_if<platform::OutputPlace>(&inspected);
  if (place == nullptr || !place->exists || !place->regular) return {};
  std::FILE* file = std::fopen(place->target.c_str(), "rb");
  if (file == nullptr) return {};
  std::string text;
  std::array<char, 65536> buffer{};
  std::size_t got = 0;
  while (text.size() < kLongest && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
    text.append(buffer.data(), got);
  std::fclose(file);
  const std::optional<FoundReport> found = ReadFoundReport(text);
  if (!found) return {};
  // A boot not recorded is not told from this one: the lesser claim.
  const bool this_boot = found->run.boot_id.empty() || platform::IsThisBoot(found->run.boot_id);
  return JudgePrevious(*found, this_boot, platform::ProcessStartTime(found->run.pid));
}

// Two soaks would write one report: the line that refuses the second.
std::string StillRuns(const std::string& path) {
  return std::string(kName) + ": --report \"" + path +
         "\" is the report of a soak that still runs: give this one another file, or end that one first";
}

// What is known of a soak that did not run.
NotRun NotRunOf(std::string line, int status, const Options& options, const RunIdentity& run,
                std::optional<PreviousRun> previous) {
  NotRun not_run{.line = std::move(line), .status = status, .info = {}};
  RunInfo& info = not_run.info;
  info.machine = platform::ReadMachineInfo();
  info.soak_version = HEATSPINDLE_VERSION;
  info.program = options.program.empty() ? platform::BesideThisProgram("Heatspindle") : options.program;
  info.mode_arguments = options.mode_arguments;
  info.started_at = platform::WallClockSeconds();
  info.planned = options.duration;
  info.thresholds = options.thresholds;
  info.interval_ms = options.interval_ms;
  info.run = run;
  info.previous = std::move(previous);
  return not_run;
}

// Ends a soak that did not run with its line on stderr and in every output
// with a file (a pod's termination message, the report, the JUnit file...),
// so that none still holds an earlier verdict.
int EndEarly(const NotRun& not_run, const Outputs& outputs) {
  ErrorLine(not_run.line);
  for (const auto& output : outputs) {
    if (auto error = output->EndEarly(not_run)) ErrorLine(*error);
  }
  return not_run.status;
}

// A usage error stays one line, and an output that cannot be written or
// names another output's file is left alone: that is the problem told, or
// comes second to it. So is every output where the report is that of a soak
// that still runs: its files are that soak's.
int UsageEnd(const std::string& line, const Options& options, const RunIdentity& run) {
  const std::vector<NamedOutput> named = NamedOutputs(options);
  const PreviousFinding finding =
      StandsAlone(named, "--report") ? FindPrevious(options.FileOf("--report")) : PreviousFinding{};
  Outputs outputs;
  for (const OutputKind& kind : OutputKinds()) {
    if (finding.still_runs || kind.option.name.empty() || !kind.option.NamesFile() ||
        !StandsAlone(named, kind.option.name))
      continue;
    outputs.push_back(kind.make(kind.option.name, options.FileOf(kind.option.name)));
  }
  return EndEarly(NotRunOf(line, kUsage, options, run, finding.previous), outputs);
}

// Makes the soak's result of what the watch has seen so far.
using ResultOf = std::function<SoakResult(const SoFar&)>;

// Tells every output what the watch sees; those that follow the result, the
// result so far.
class Fanout final : public Observer {
 public:
  Fanout(const Outputs& outputs, ResultOf result_of) : outputs_(outputs), result_of_(std::move(result_of)) {}
  void Started(const SoakStart& start) override {
    for (const auto& output : outputs_) output->Started(start);
  }
  void Interval(const std::vector<IntervalFigures>& rows) override {
    for (const auto& output : outputs_) output->Interval(rows);
  }
  void Progressed(const Progress& progress) override {
    for (const auto& output : outputs_) output->Progressed(progress);
  }
  void FellShort(const Shortfall& shortfall) override {
    for (const auto& output : outputs_) output->FellShort(shortfall);
  }
  bool WantsSoFar() const override {
    return std::ranges::any_of(outputs_, [](const auto& output) { return output->WantsSoFar(); });
  }
  void Sampled(const SoFar& so_far) override {
    const SoakResult result = result_of_(so_far);
    for (const auto& output : outputs_) {
      if (output->WantsSoFar()) output->SoFar(result);
    }
  }
  void Stopped() override {
    for (const auto& output : outputs_) output->Stopped();
  }

 private:
  const Outputs& outputs_;
  ResultOf result_of_;
};

// What the soak knows of itself before it reads anything.
struct Known {
  std::string program;
  std::vector<std::string> notes;
  RunIdentity run;
  std::optional<PreviousRun> previous;
};

// Everything about the soak that is not a processor's figures; `read`:
// whether the watch has read the processors (its last reading at `watched`'s
// ran_ms).
RunInfo InfoOf(const Options& options, const Known& known, platform::MachineInfo machine,
               const Watched& watched, bool read) {
  const std::string& program = known.program;
  RunInfo info;
  info.machine = std::move(machine);
  info.soak_version = HEATSPINDLE_VERSION;
  info.program = program;
  info.mode_arguments = options.mode_arguments;
  info.started_at = watched.started_at;
  info.planned = options.duration;
  info.ran_s = static_cast<double>(watched.ran_ms) / 1000;
  info.stopped_by = watched.stopped_by;
  info.thresholds = options.thresholds;
  info.thresholds.baseline = Duration{.milliseconds = watched.end.baseline_ms};
  info.thresholds.window = Duration{.milliseconds = watched.end.window_ms};
  info.interval_ms = options.interval_ms;
  info.notes = known.notes;
  info.run = known.run;
  info.previous = known.previous;
  if (read) info.last_reading_at = watched.started_at + info.ran_s;
  info.times_reasons = platform::ProcessorTimesReasons();
  info.temperature_reason = watched.temperature_reason;
  info.frequency_reason = watched.frequency_reason;
  info.throttle_reason = watched.throttle_reason;
  info.migrations_reason = watched.migrations_reason;
  return info;
}

std::string Describe(const platform::EndStatus& status) {
  if (!status.known) return "its status is not known";
  if (status.by_signal) return "killed by signal " + std::to_string(status.code);
  return "exit status " + std::to_string(status.code);
}

/// The first line the program wrote that is not empty, without its line end.
std::string FirstLine(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line;
    start = end + 1;
  }
  return {};
}

std::string CouldNotRun(const std::string& program, const std::string& output,
                        const platform::EndStatus& status) {
  const std::string line = FirstLine(output);
  return std::string(kName) + ": could not run: " + program +
         (line.empty() ? " ended at once without loading any processor"
                       : " refused its arguments: \"" + line + "\"") +
         " (" + Describe(status) + ")";
}

// Serves the final metrics (the --listen output, which stops when the
// outputs go) for `how_long`, or until a stop request: the load has ended,
// and this thread sleeps between its looks for one.
void KeepServing(const Duration& how_long, const Options& options) {
  ErrorLine(std::string(kName) + ": serving the final metrics at " + options.FileOf("--listen") +
            (how_long.forever ? " until stopped" : " for " + FormatDuration(how_long) + " or until stopped"));
  const std::int64_t until = platform::MonotonicMilliseconds() + how_long.milliseconds;
  while (!platform::StopRequested() && (how_long.forever || platform::MonotonicMilliseconds() < until))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int Main(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && arguments.front() == "compare")
    return CompareMain(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  const std::vector<OutputOption> files = OutputOptions();
  const auto parsed = ParseOptions(arguments, files);
  if (const auto* query = std::get_if<Query>(&parsed)) {
    const std::string text =
        *query == Query::kHelp ? HelpText(files) : std::string(kName) + " " HEATSPINDLE_VERSION "\n";
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
      return kPassed;
    ErrorLine(std::string(kName) +
              ": cannot write standard output: " + std::strerror(errno != 0 ? errno : EIO));
    return kOutputFailed;
  }
  const RunIdentity run = ThisRun();
  if (const auto* usage = std::get_if<UsageError>(&parsed)) return UsageEnd(usage->line, usage->options, run);
  const auto& options = std::get<Options>(parsed);
  // Checked, not opened: nothing is emptied before the whole command line
  // holds; a usage error replaces each output it can with what happened.
  if (auto error = CheckOutputs(NamedOutputs(options))) return UsageEnd(*error, options, run);
  Known known{.program = {}, .notes = {}, .run = run, .previous = {}};
  if (const std::string report = options.FileOf("--report"); !report.empty()) {
    PreviousFinding finding = FindPrevious(report);
    if (finding.still_runs) {
      ErrorLine(StillRuns(report));
      return kUsage;
    }
    known.previous = std::move(finding.previous);
    // Told first: the soak before this one has no verdict of its own.
    if (known.previous) ErrorLine(std::string(kName) + ": " + PreviousLine(*known.previous));
  }
  const Outputs outputs = MakeOutputs(options);
  const auto not_run = [&](std::string line, int status) {
    return NotRunOf(std::move(line), status, options, run, known.previous);
  };

  std::vector<std::u16string> mode_arguments;
  for (const std::string& argument : options.mode_arguments)
    mode_arguments.push_back(utf8::FromBytes(argument));
  const Plan plan =
      MakePlan(front_end::Decide(mode_arguments, platform::ProcessorCount, platform::CurrentCulture()));
  known.program = options.program.empty() ? platform::BesideThisProgram("Heatspindle") : options.program;
  const std::string& program = known.program;

  if (auto shortfall = QuotaShortfall(plan, platform::CpuShare()))
    return EndEarly(not_run(std::string(kName) + ": could not run: " + *shortfall, kCouldNotRun), outputs);

  // The machine is read once, when the result is first made.
  std::optional<platform::MachineInfo> machine;
  const auto machine_once = [&machine] {
    if (!machine) machine = platform::ReadMachineInfo();
    return *machine;
  };
  known.notes = plan.notes;
  platform::CatchStopRequests();
  {
    // Started now that the stop signals are blocked: a listener's threads inherit the mask.
    Watched none;
    none.started_at = platform::WallClockSeconds();
    SoakVerdict nothing;
    nothing.overall = Outcome::kIncomplete;
    const SoakResult before_reading =
        MakeResult(InfoOf(options, known, machine_once(), none, false), {}, {}, {}, nothing);
    for (const auto& output : outputs) {
      if (auto error = output->Start(before_reading)) return EndEarly(not_run(*error, kCouldNotRun), outputs);
    }
  }
  std::optional<platform::PassPage> page;
  std::vector<std::string>& notes = known.notes;
  std::int32_t slots = platform::ProcessorCount();
  for (const PlannedCpu& cpu : plan.cpus) slots = std::max(slots, cpu.cpu + 1);
  auto made = platform::PassPage::Create(std::min(slots, pass_page::kMaxSlots));
  if (auto* error = std::get_if<platform::OsError>(&made)) {
    notes.push_back("no work rate: the pass page could not be made: " + utf8::ToBytes(error->message));
  } else {
    page.emplace(std::move(std::get<platform::PassPage>(made)));
  }

  auto started = platform::LoadProcess::Start(program, options.mode_arguments, page ? &*page : nullptr);
  if (auto* error = std::get_if<platform::OsError>(&started)) {
    return EndEarly(not_run(std::string(kName) + ": could not run: cannot start " + program + ": " +
                                utf8::ToBytes(error->message),
                            kCouldNotRun),
                    outputs);
  }
  platform::LoadProcess load = std::move(std::get<platform::LoadProcess>(started));

  PlatformReadings readings(load, page ? &*page : nullptr);
  Watch watch(plan, options, readings);
  const StartUp start_up = watch.AwaitWorkers(options.start_limit_ms);
  if (start_up.refused) {
    return EndEarly(not_run(CouldNotRun(program, start_up.output, *start_up.refused), kCouldNotRun), outputs);
  }
  if (start_up.no_worker_ms) {
    load.End();
    return EndEarly(
        not_run(std::string(kName) + ": could not run: no worker started: " + program + " ran " +
                    FormatDuration({.milliseconds = *start_up.no_worker_ms}) + " without starting one",
                kCouldNotRun),
        outputs);
  }
  if (start_up.stopped_by) {
    load.End();
    return EndEarly(
        not_run(std::string(kName) + ": stopped by " + *start_up.stopped_by + " before the load had started",
                kIncomplete),
        outputs);
  }

  bool output_failed = false;
  const auto failed = [&output_failed](const std::optional<std::string>& error) {
    if (!error) return;
    ErrorLine(*error);
    output_failed = true;
  };
  // A streamed output (the CSV) is emptied only now that the load runs.
  for (const auto& output : outputs) failed(output->Open());
  Fanout fanout(outputs, [&](const SoFar& so_far) {
    Watched partial;
    partial.started_at = so_far.started_at;
    partial.ran_ms = so_far.elapsed_ms;
    partial.end = so_far.end;
    return MakeResult(InfoOf(options, known, machine_once(), partial, true), so_far.summaries, so_far.places,
                      {}, so_far.verdict);
  });
  const Watched watched = watch.Run(fanout);
  const platform::EndStatus load_status = load.End();

  RunInfo info = InfoOf(options, known, machine_once(), watched, true);
  if (watched.load_ended) info.load_ended = Describe(load_status);
  const SoakResult result =
      MakeResult(std::move(info), watched.summaries, watched.places, watched.series, watched.verdict);
  for (const auto& output : outputs) failed(output->Finish(result));
  // The table and the verdict line are an output too: a full device or a
  // closed pipe on standard output is told, never a silent success.
  if (const auto error = platform::StandardOutputError())
    failed(std::string(kName) + ": cannot write standard output: " + utf8::ToBytes(error->message));
  // A soak that ended by itself (its time, its first failure, the load's
  // end) goes on serving its verdict until it has been scraped; one its
  // operator stopped ends now.
  if (options.keep_serving && !result.info.stopped_by) KeepServing(*options.keep_serving, options);
  return CombineStatus(StatusOf(result.overall), output_failed);
}

}  // namespace soak

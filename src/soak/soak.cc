#include "soak/soak.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "front_end/dispatch.h"
#include "platform/culture.h"
#include "platform/load_process.h"
#include "platform/load_watch.h"
#include "platform/pass_page.h"
#include "platform/process.h"
#include "platform/processor_count.h"
#include "platform/stop_requests.h"
#include "soak/options.h"
#include "soak/output_file.h"
#include "soak/plan.h"
#include "soak/print.h"
#include "soak/report.h"
#include "soak/series_files.h"
#include "soak/tracker.h"
#include "soak/watch.h"
#include "utf8.h"

namespace soak {
namespace {

constexpr char kName[] = "heatspindle-soak";

void ErrorLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Ends a soak that did not run with `line` on stderr and in the --message
// file, so that a pod's termination message says why.
int EndEarly(const std::string& line, int status, const std::string& message_path) {
  ErrorLine(line);
  if (message_path.empty()) return status;
  if (auto error = WriteOutput("--message", message_path, ReasonMessage(line))) ErrorLine(*error);
  return status;
}

// A usage error stays one line, and a --message that cannot be written or
// names another output's file is left alone: that is the problem told, or
// comes second to it.
int UsageEnd(const std::string& line, const Options& options) {
  return EndEarly(line, kUsage, MessageStandsAlone(options) ? options.message_path : std::string());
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
    // A last line without a newline runs to the end of the output; `start` then passes the size
    // and the loop ends.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // A line of only spaces or a carriage return has been trimmed to nothing, so "\r\nbad
    // mode\r\n" gives "bad mode".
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

}  // namespace

int Main(const std::vector<std::string>& arguments) {
  const auto parsed = ParseOptions(arguments);
  if (const auto* query = std::get_if<Query>(&parsed)) {
    const std::string text =
        *query == Query::kHelp ? HelpText() : std::string(kName) + " " HEATSPINDLE_VERSION "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? kPassed : kCouldNotRun;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) return UsageEnd(usage->line, usage->options);
  const auto& options = std::get<Options>(parsed);
  // Checked, not opened: a command line found wrong later must not have
  // emptied a report that is there.
  if (auto error = CheckOutputs(options)) return UsageEnd(*error, options);

  std::vector<std::u16string> mode_arguments;
  for (const std::string& argument : options.mode_arguments)
    mode_arguments.push_back(utf8::FromBytes(argument));
  const Plan plan =
      MakePlan(front_end::Decide(mode_arguments, platform::ProcessorCount, platform::CurrentCulture()));
  const std::string program =
      options.program.empty() ? platform::BesideThisProgram("Heatspindle") : options.program;

  platform::CatchStopRequests();
  std::optional<platform::PassPage> page;
  std::optional<std::string> page_note;
  std::int32_t slots = platform::ProcessorCount();
  for (const PlannedCpu& cpu : plan.cpus) slots = std::max(slots, cpu.cpu + 1);
  auto made = platform::PassPage::Create(std::min(slots, pass_page::kMaxSlots));
  if (auto* error = std::get_if<platform::OsError>(&made)) {
    page_note = "no work rate: the pass page could not be made: " + utf8::ToBytes(error->message);
  } else {
    page.emplace(std::move(std::get<platform::PassPage>(made)));
  }

  auto started = platform::LoadProcess::Start(program, options.mode_arguments, page ? &*page : nullptr);
  if (auto* error = std::get_if<platform::OsError>(&started)) {
    return EndEarly(std::string(kName) + ": could not run: cannot start " + program + ": " +
                        utf8::ToBytes(error->message),
                    kCouldNotRun, options.message_path);
  }
  platform::LoadProcess load = std::move(std::get<platform::LoadProcess>(started));

  Watch watch(plan, options, program, page ? &*page : nullptr, load);
  if (page_note) watch.AddNote(*page_note);
  const StartUp start_up = watch.AwaitWorkers();
  if (start_up.refused) {
    return EndEarly(CouldNotRun(program, start_up.output, *start_up.refused), kCouldNotRun,
                    options.message_path);
  }
  if (start_up.no_worker_ms) {
    load.End();
    return EndEarly(std::string(kName) + ": could not run: no worker started: " + program + " ran " +
                        FormatDuration({.milliseconds = *start_up.no_worker_ms}) + " without starting one",
                    kCouldNotRun, options.message_path);
  }
  if (start_up.stopped_by) {
    load.End();
    return EndEarly(
        std::string(kName) + ": stopped by " + *start_up.stopped_by + " before the load had started",
        kIncomplete, options.message_path);
  }

  // The CSV streams: emptied only now that the load runs.
  bool output_failed = false;
  const auto failed = [&output_failed](const std::optional<std::string>& error) {
    if (!error) return;
    ErrorLine(*error);
    output_failed = true;
  };
  StreamedOutput csv_file;
  if (!options.csv_path.empty()) failed(csv_file.Open("--csv", options.csv_path));
  CsvWriter csv(csv_file.get());
  const Finish finish = watch.Run(csv);
  const platform::EndStatus load_status = load.End();

  const SoakResult result = watch.Result(finish, Describe(load_status));
  const std::string summary = SummaryText(result);
  PrintLines(summary);
  failed(csv_file.Close(csv.Error()));
  if (!options.report_path.empty()) failed(WriteOutput("--report", options.report_path, ReportJson(result)));
  if (!options.plot_path.empty())
    failed(WriteOutput("--plot", options.plot_path, PlotSvg(result, watch.Series())));
  if (!options.message_path.empty()) {
    failed(WriteOutput("--message", options.message_path, ShortMessage(result)));
  }
  return CombineStatus(StatusOf(result.overall), output_failed);
}

}  // namespace soak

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
#include "soak/options.h"
#include "soak/plan.h"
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

/// The files asked for, opened (and emptied) before anything starts, so that
/// a path that cannot be written is told at once, not after an hour.
struct OutputFiles {
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  using File = std::unique_ptr<std::FILE, Closer>;
  File report, csv, plot, message;
};

std::optional<std::string> Open(const std::string& path, const char* option, OutputFiles::File& file) {
  if (path.empty()) return std::nullopt;
  file.reset(std::fopen(path.c_str(), "wb"));
  if (file) return std::nullopt;
  return std::string(kName) + ": cannot write " + option + " \"" + path + "\": " + std::strerror(errno);
}

std::optional<std::string> OpenOutputs(const Options& options, OutputFiles& files) {
  for (const auto& [path, option, file] : {std::tuple{&options.report_path, "--report", &files.report},
                                           std::tuple{&options.csv_path, "--csv", &files.csv},
                                           std::tuple{&options.plot_path, "--plot", &files.plot},
                                           std::tuple{&options.message_path, "--message", &files.message}}) {
    if (auto error = Open(*path, option, *file)) return error;
  }
  return std::nullopt;
}

void WriteFile(const OutputFiles::File& file, const std::string& text) {
  if (!file) return;
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::fflush(file.get());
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

int CouldNotRun(const std::string& program, const std::string& output, const platform::EndStatus& status) {
  const std::string line = FirstLine(output);
  ErrorLine(std::string(kName) + ": could not run: " + program +
            (line.empty() ? " ended at once without loading any processor"
                          : " refused its arguments: \"" + line + "\"") +
            " (" + Describe(status) + ")");
  return kCouldNotRun;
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
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    ErrorLine(usage->line);
    return kUsage;
  }
  const auto& options = std::get<Options>(parsed);
  OutputFiles files;
  if (auto error = OpenOutputs(options, files)) {
    ErrorLine(*error);
    return kUsage;
  }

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
    ErrorLine(std::string(kName) + ": could not run: cannot start " + program + ": " +
              utf8::ToBytes(error->message));
    return kCouldNotRun;
  }
  platform::LoadProcess load = std::move(std::get<platform::LoadProcess>(started));

  Watch watch(plan, options, program, page ? &*page : nullptr, load);
  if (page_note) watch.AddNote(*page_note);
  const StartUp start_up = watch.AwaitWorkers();
  if (start_up.refused) return CouldNotRun(program, start_up.output, *start_up.refused);
  if (start_up.stopped_by) {
    load.End();
    ErrorLine(std::string(kName) + ": stopped by " + *start_up.stopped_by + " before the load had started");
    return kIncomplete;
  }

  CsvWriter csv(files.csv.get());
  const Finish finish = watch.Run(csv);
  const platform::EndStatus load_status = load.End();

  const SoakResult result = watch.Result(finish, Describe(load_status));
  const std::string summary = SummaryText(result);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
  WriteFile(files.report, ReportJson(result));
  WriteFile(files.plot, PlotSvg(result, watch.Series()));
  WriteFile(files.message, ShortMessage(result));
  switch (result.overall) {
    case Overall::kPass:
      return kPassed;
    case Overall::kIncomplete:
      return kIncomplete;
    case Overall::kFail:
      break;
  }
  return kFellShort;
}

}  // namespace soak

// Writes sample reports and plots of hand-built soaks into a directory, for
// soak_outputs_check.py to hold against the schema and an XML parser.

#include <cstddef>
#include <cstdio>
#include <string>

#include "soak/outputs/plot_svg.h"
#include "soak/outputs/report_json.h"
#include "unit/soak/sample_machine.h"
#include "unit/soak/sample_results.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The close comes first so that it happens even after a short write. Its result counts too,
  // since buffered bytes may reach the disk, or fail to, only then.
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: soak_report_samples DIRECTORY\n", stderr);
    return 2;
  }
  namespace samples = soak::samples;
  struct Sample {
    std::string name;
    soak::RunInfo info;
    std::size_t cpus;
    bool temperature;
  };
  soak::RunInfo stopped = samples::TenSeconds();
  stopped.stopped_by = "SIGINT";
  stopped.ran_s = 3;
  stopped.planned = {true, 0};
  stopped.thresholds.baseline.reset();
  stopped.temperature_reason = "no hwmon sensor or thermal zone covers these CPUs";
  stopped.times_reasons.steal = "not accounted";
  stopped.notes = {"-1: a negative index starts no worker"};
  stopped.machine.host = "<odd & \"host\">";
  const Sample list[] = {
      {"pass-2", samples::TenSeconds(), 2, true},
      {"stopped-3", stopped, 3, false},
      {"many-1024", samples::TenSeconds(), 1024, true},
  };
  // A running soak that found the one before it ended by a reset, and a
  // soak that did not run after one that was killed.
  soak::RunInfo running = samples::TenSeconds();
  running.ran_s = 4;
  running.last_reading_at = running.started_at + 4;
  running.previous = samples::Previous(soak::PreviousEnd::kRestarted);
  const soak::SoakResult so_far = samples::ResultOf(running, {samples::Held(0), samples::Killed(1)});
  soak::NotRun not_run{
      .line = "heatspindle-soak: could not run: cannot start /nonexistent: No such file or directory",
      .status = 3,
      .info = samples::TenSeconds()};
  not_run.info.previous = samples::Previous(soak::PreviousEnd::kKilled);
  const std::string folder = argv[1];
  if (!WriteFile(folder + "/running-2.json", soak::ReportJson(so_far, soak::ReportState::kRunning)) ||
      !WriteFile(folder + "/not-run.json", soak::NotRunJson(not_run))) {
    std::fprintf(stderr, "soak_report_samples: cannot write into %s\n", folder.c_str());
    return 1;
  }
  // A made-up machine of 192 CPUs, an hour's soak with four faults: the heatmaps.
  // Striped, without faults: every other row shaded apart in the second half.
  const soak::SoakResult machine = samples::Machine({});
  const soak::SoakResult striped =
      samples::Machine({.dips = 0, .stalled = -1, .slowed = -1, .behind = -1, .killed = -1, .striped = true});
  if (!WriteFile(folder + "/machine-192.json", soak::ReportJson(machine)) ||
      !WriteFile(folder + "/machine-192.svg", soak::PlotSvg(machine)) ||
      !WriteFile(folder + "/striped-192.svg", soak::PlotSvg(striped))) {
    std::fprintf(stderr, "soak_report_samples: cannot write into %s\n", folder.c_str());
    return 1;
  }
  for (const Sample& sample : list) {
    const std::vector<soak::CpuSummary> results =
        sample.cpus == 2 ? std::vector{samples::Held(0), samples::Held(1)} : samples::Many(sample.cpus);
    std::vector<std::vector<soak::PlotPoint>> series;
    series.reserve(results.size());
    for (const auto& result : results) series.push_back(samples::Series(result, 720, sample.temperature));
    const std::string base = std::string(argv[1]) + "/" + sample.name;
    const soak::SoakResult result = samples::ResultOf(sample.info, results, {}, series);
    if (!WriteFile(base + ".json", soak::ReportJson(result)) ||
        !WriteFile(base + ".svg", soak::PlotSvg(result))) {
      std::fprintf(stderr, "soak_report_samples: cannot write %s\n", base.c_str());
      return 1;
    }
  }
  return 0;
}

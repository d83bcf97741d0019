#include "soak/outputs/registry.h"

#include <array>

#include "soak/outputs/csv.h"
#include "soak/outputs/junit.h"
#include "soak/outputs/listen.h"
#include "soak/outputs/message.h"
#include "soak/outputs/metrics.h"
#include "soak/outputs/plot_svg.h"
#include "soak/outputs/report_json.h"
#include "soak/outputs/status_line.h"
#include "soak/outputs/summary.h"

namespace soak {
namespace {

// One row an output, in the order they finish and the help lists them; each
// help is at most 56 characters a line.
const auto kOutputs = std::to_array<OutputKind>({
    {{}, MakeStatusOutput},
    {{}, MakeSummaryOutput},
    {{"--report", "FILE", "write the report as JSON [default: none]"}, MakeReportOutput},
    {{"--csv", "FILE", "write every interval of every processor as CSV\n[default: none]"}, MakeCsvOutput},
    {{"--plot", "FILE.svg",
      "write a plot of busy share and work rate: lines, or past\n16 CPUs heatmaps by CPU and time [default: "
      "none]"},
     MakePlotOutput},
    {{"--message", "FILE",
      "write the short summary, at most 4 KiB (Kubernetes'\nterminationMessagePath): a line for compare, "
      "then the\nverdict line and the reasons [default: none]"},
     MakeMessageOutput},
    {{"--junit", "FILE", "write the verdicts as JUnit XML, one test case per\nprocessor [default: none]"},
     MakeJunitOutput},
    {{"--metrics", "FILE.prom",
      "write the figures as Prometheus metrics, rewritten every\ninterval (node_exporter's textfile "
      "collector)\n[default: none]"},
     MakeMetricsOutput},
    {{"--listen", "HOST:PORT",
      "serve the metrics at http://HOST:PORT/metrics while the\nsoak runs; :PORT for every address, IPv6 and "
      "IPv4\n(not "
      "on Windows)\n[default: none]",
      ListenProblem},
     MakeListenOutput},
});

}  // namespace

std::span<const OutputKind> OutputKinds() { return kOutputs; }

std::vector<OutputOption> OutputOptions() {
  std::vector<OutputOption> options;
  for (const OutputKind& kind : kOutputs) {
    if (!kind.option.name.empty()) options.push_back(kind.option);
  }
  return options;
}

}  // namespace soak

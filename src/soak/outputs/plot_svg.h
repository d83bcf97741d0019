#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/result.h"

namespace soak {

/// The SVG plot. Of more than kMaxLinePlotCpus processors, the heatmaps of
/// HeatmapSvg. Of fewer: busy and work rate per processor over time,
/// temperatures where present, the failing processors marked; one series per
/// processor, from each CpuResult's thinned series, each point drawn at the
/// lowest busy share and work rate of the intervals it covers.
/// The busy axis ends at 100 %, with the --min-busy line drawn, the baseline's
/// span shaded, and a mark where a worker ended or was found unpinned.
/// Self-contained (no script, nothing fetched), text escaped, ASCII. Each panel
/// is a <g class="panel" data-panel="busy|rate|temperature"> holding one
/// <polyline class="series" data-cpu="N"> per processor, the failing in red
/// and marked FAIL in the legend.
std::string PlotSvg(const SoakResult& result);

/// In place of the plot, when the soak did not run: its title and the reason
/// (also ASCII, with no script).
std::string PlotNotRunSvg(const NotRun& not_run);

/// The plot, written to `path` when the soak ends.
std::unique_ptr<Output> MakePlotOutput(std::string_view option, const std::string& path);

}  // namespace soak

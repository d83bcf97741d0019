#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "soak/report.h"
#include "soak/tracker.h"

namespace soak {

/// The CSV time series: a header line, then one row per processor and
/// interval, written as the soak goes (nothing is kept in memory).
class CsvWriter {
 public:
  explicit CsvWriter(std::FILE* file);  // not owned; null writes nothing
  void Write(const std::vector<IntervalFigures>& rows);

  /// The errno of the first write that failed (nothing is written after
  /// it), or 0.
  int Error() const { return error_; }

 private:
  void Put(const std::string& text);

  std::FILE* file_;
  int error_ = 0;
};

/// The header line of the CSV, without its newline.
std::string CsvHeader();

/// One row of the CSV, without its newline; a missing figure is an empty field.
std::string CsvRow(const IntervalFigures& row);

/// The SVG plot: busy and work rate per processor over time, temperatures
/// where present, the failing processors marked; one series per processor.
/// `series[i]` is the thinned series of `result.cpus[i]` (Tracker::PlotSeries).
/// The busy axis ends at 100 %, with the --min-busy line drawn, the baseline's
/// span shaded, and a mark where a worker ended or was found unpinned.
/// Self-contained (no script, nothing fetched), text escaped, ASCII. Each panel
/// is a <g class="panel" data-panel="busy|rate|temperature"> holding one
/// <polyline class="series" data-cpu="N"> per processor drawn on its own: at
/// most 64, the failing first, in red and marked FAIL in the legend. Any more
/// share one <polygon class="band" data-cpus="K"> (lowest to highest) and its
/// median line, which keeps a plot of 1024 processors under 2 MB.
std::string PlotSvg(const SoakResult& result, const std::vector<std::vector<PlotPoint>>& series);

}  // namespace soak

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

 private:
  std::FILE* file_;
};

/// The header line of the CSV, without its newline.
std::string CsvHeader();

/// One row of the CSV, without its newline; a missing figure is an empty field.
std::string CsvRow(const IntervalFigures& row);

/// The SVG plot: busy and work rate per processor over time, temperatures
/// where present, the failing processors marked; one series per processor.
/// `series[i]` is the thinned series of `results[i]` (Tracker::PlotSeries).
std::string PlotSvg(const RunInfo& info, const std::vector<CpuResult>& results,
                    const std::vector<std::vector<PlotPoint>>& series);

}  // namespace soak

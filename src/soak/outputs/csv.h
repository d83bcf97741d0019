#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "soak/outputs/output.h"

namespace soak {

/// The header line of the CSV, without its newline.
std::string CsvHeader();

/// One row of the CSV, without its newline; a missing figure is an empty field.
std::string CsvRow(const IntervalFigures& row);

/// The CSV time series: a header line, then one row per processor and
/// interval, written to `path` as the soak goes (nothing is kept in memory),
/// each interval flushed; opened, and emptied, only once the load runs.
std::unique_ptr<Output> MakeCsvOutput(std::string_view option, const std::string& path);

}  // namespace soak

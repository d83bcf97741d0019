#pragma once

#include <string>
#include <vector>

namespace soak {

/// `heatspindle-soak compare [OPTION...] REPORT...` (the arguments after
/// "compare"): reads the reports and pod lists, prints the fleet's table and
/// gives the status (ComparisonStatus, or kUsage).
int CompareMain(const std::vector<std::string>& arguments);

}  // namespace soak

#pragma once

#include <string>
#include <vector>

#include "soak/rules/status.h"

namespace soak {

/// The whole soak: reads `arguments` (program name excluded), runs and
/// watches the load, writes the summary and the files asked for, and gives
/// the exit status.
int Main(const std::vector<std::string>& arguments);

}  // namespace soak

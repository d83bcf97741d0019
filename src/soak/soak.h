#pragma once

#include <string>
#include <vector>

namespace soak {

/// The soak's exit statuses.
inline constexpr int kPassed = 0;       // every processor passed
inline constexpr int kFellShort = 1;    // some processor fell short
inline constexpr int kUsage = 2;        // the command line is wrong; nothing was started
inline constexpr int kCouldNotRun = 3;  // the load could not be run: refused, or not started
inline constexpr int kIncomplete = 4;   // cut short before its time, with no processor failing until then

/// The whole soak: reads `arguments` (program name excluded), runs and
/// watches the load, writes the summary and the files asked for, and gives
/// the exit status.
int Main(const std::vector<std::string>& arguments);

}  // namespace soak

#pragma once

// The help text as the program prints it, with LF line ends (the Windows
// build ends each line with CR LF instead).

#include <string_view>

namespace e2e {

inline constexpr std::string_view kHelpText =
    "\n"
    "Usage: Heatspindle count [count]\n"
    "       Heatspindle core  [index]\n"
    "       Heatspindle cores [index 1] [index 2] ...\n"
    "\n"
    "count  Number of CPU cores. Use 'all' for all cores.\n"
    "index  Specific CPU core index (starting from 0), multiple cores separated by spaces.\n"
    "\n"
    "Example:\n"
    "Heatspindle count 12     - Keep first 12 cores busy.\n"
    "Heatspindle count all    - Keep all cores busy.\n"
    "Heatspindle core 1       - Keep the second core busy.\n"
    "Heatspindle cores 2 4 10 - Keep the 3rd, 5th and 11th core busy.\n"
    "\n"
    "Please notes that 'Heatspindle core 0' and 'Heatspindle cores 0' are different. The second command "
    "will fork process, but the first one won't.\n"
    "\n";

}  // namespace e2e

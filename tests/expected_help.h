#pragma once

// The help text as the program prints it, with LF line ends (the Windows
// build ends each line with CR LF instead), and its sizes: the one place every
// test takes them from (tests/package_test.sh compares the installed programs
// with the built ones).

#include <cstddef>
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

/// The bytes the POSIX build prints, LF line ends.
inline constexpr std::size_t kHelpBytesLf = 631;
/// The characters the Windows build prints, CR LF line ends: one more a line.
inline constexpr std::size_t kHelpCharactersCrLf = 647;
/// The help text itself, as the program holds it: CR LF line ends, without
/// the line end that writing it adds.
inline constexpr std::size_t kHelpTextCrLf = 645;

}  // namespace e2e

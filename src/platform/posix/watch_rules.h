#pragma once

// The Linux readings of a soak from a given root ("/" on a real machine, a
// fixture tree in the tests): /proc/stat, a process's /proc files, and the
// sysfs sensors. Pure apart from reading files under the root.

#include <string>

namespace platform::posix {}  // namespace platform::posix

#pragma once

// What a soak tells of its machine, from a given root ("/" on a real
// machine, a fixture tree in the tests): its host name, CPU model and online
// CPU count. Pure apart from reading files under the root.

#include <string>

#include "platform/load_watch.h"

namespace platform::posix {

/// The host name, CPU model and online CPU count under `root`; os and arch
/// are left empty.
MachineInfo ReadMachineInfoAt(const std::string& root);

}  // namespace platform::posix

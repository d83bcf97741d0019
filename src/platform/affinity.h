#pragma once

#include <cstdint>
#include <optional>

#include "platform/os_error.h"

namespace platform {

/// Confines the whole calling process to the one processor `index` (0 <=
/// index < ProcessorCount()), whose single-bit affinity mask is `mask`: each
/// OS pins by what it numbers its processors with (Windows by the mask within
/// a processor group, Linux by the index). The setting replaces the inherited
/// one. Gives the OS's error when the OS refuses.
std::optional<OsError> PinCurrentProcess(std::int32_t index, std::int64_t mask);

}  // namespace platform

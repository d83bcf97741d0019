#pragma once

#include "platform/windows/processor_rules.h"

namespace platform::windows {

/// What the OS reports about this process's processors, read once, at the
/// first call.
const ProcessorReadings& CurrentProcessors();

}  // namespace platform::windows

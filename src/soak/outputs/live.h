#pragma once

#include <memory>

#include "soak/outputs/output.h"

namespace soak {

/// The soak as it goes in the terminal's alternate screen (live_view), the
/// terminal given back as it was on every way out, the lines of those that
/// fell short after it; `fallback` (the status line) where the terminal
/// cannot be taken.
std::unique_ptr<Output> MakeLiveOutput(std::unique_ptr<Output> fallback);

}  // namespace soak

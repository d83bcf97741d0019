#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"

namespace soak {

/// Why `value` cannot be --listen's address, or nothing: not HOST:PORT, or
/// (on Windows) no --listen at all.
std::optional<std::string> ListenProblem(std::string_view option, const std::string& value);

/// --listen HOST:PORT: serves the latest result's metrics at
/// http://HOST:PORT/metrics from its Start, before the load starts, until
/// the output is destroyed; from its Finish on, the final result.
std::unique_ptr<Output> MakeListenOutput(std::string_view option, const std::string& address);

}  // namespace soak

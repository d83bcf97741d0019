#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/result.h"

namespace soak {

/// The comparison line (ComparisonLine, for `heatspindle-soak compare`),
/// then the verdict and the failing processors with their reasons, at most
/// 4096 bytes (a Kubernetes termination message).
std::string ShortMessage(const SoakResult& result);

/// The short message, written to `path` when the soak ends; when it does not
/// run, the reason instead.
std::unique_ptr<Output> MakeMessageOutput(std::string_view option, const std::string& path);

}  // namespace soak

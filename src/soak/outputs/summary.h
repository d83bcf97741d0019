#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/result.h"

namespace soak {

/// The summary table and the verdict line, for standard output.
std::string SummaryText(const SoakResult& result);

/// The summary, printed when the soak ends.
std::unique_ptr<Output> MakeSummaryOutput(std::string_view option, const std::string& path);

}  // namespace soak

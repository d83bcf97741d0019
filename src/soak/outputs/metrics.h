#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"

namespace soak {

/// --metrics FILE.prom: the result's metrics in Prometheus' text format
/// (node_exporter's textfile collector), rewritten after every sample and
/// at the end.
std::unique_ptr<Output> MakeMetricsOutput(std::string_view option, const std::string& path);

}  // namespace soak

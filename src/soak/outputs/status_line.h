#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/observer.h"

namespace soak {

/// "heatspindle-soak: soaking CPUs 0-3 (4 workers) for 10 s, until 2026-12-21 00:06:10 UTC"
std::string AnnouncementLine(const SoakStart& start);

/// "5 s left, 3 of 4 CPUs holding, hottest 71 C (coretemp Core 2)"
std::string StatusText(const Progress& progress);

/// "heatspindle-soak: CPU 2 (kernel CPU 2) fell short at 40 s: <reason>: <reason>"
std::string ShortfallLine(const Shortfall& shortfall);

/// The soak as it goes on standard output: on a terminal the live view
/// (live.h) unless `live` is "off", else a status line
/// redrawn in place after every sample, elsewhere one line announcing the
/// soak; and a line for each processor that falls short of a forever soak.
std::unique_ptr<Output> MakeStatusOutput(std::string_view option, const std::string& path);

}  // namespace soak

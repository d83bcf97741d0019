#pragma once

#include <string>
#include <string_view>

#include "soak/rules/result.h"

namespace soak {

/// The two text forms a scraper may ask for.
enum class Exposition { kPrometheus, kOpenMetrics };

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

/// The soak's figures as metrics, without timestamps, each series labelled
/// `run` (the run's id, where there is one): per soak its
/// heatspindle_soak_info (version, program, mode, thresholds), start time,
/// planned and elapsed seconds, end time (once judged) and state ("running"
/// while `running`, else its verdict; "not_run" is MetricsNotRunText's); per
/// processor, labelled `cpu` (the OS's number, as node_exporter's; the index
/// where the OS's is not known), `index`, and `core` and `package` where
/// known: its passes, busy ratio net of steal over the soak and over its
/// lowest window, peer gap ratio and `heatspindle_soak_cpu_failed` 0 or 1;
/// and `heatspindle_soak_cpu_failed_rule` with its `rule` for each rule it
/// fails, none for those it does not. A figure not known yet has no sample.
/// OpenMetrics ends with "# EOF".
std::string MetricsText(const SoakResult& result, bool running, Exposition form);

/// The metrics of a soak that did not run: heatspindle_soak_info, and its
/// state not_run.
std::string MetricsNotRunText(const RunInfo& info, Exposition form);

/// A label's value as the text format writes it between quotes: backslash,
/// double quote and line feed escaped, bytes that are not UTF-8 as U+FFFD.
std::string EscapeLabelValue(std::string_view value);

/// The form an HTTP Accept header asks for: OpenMetrics where it names
/// application/openmetrics-text (with a quality above 0), else Prometheus'.
Exposition FormAccepted(std::string_view accept);

}  // namespace soak

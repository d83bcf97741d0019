#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/result.h"

namespace soak {

/// The version of the JSON report's schema (schemas/soak-report.schema.json).
inline constexpr int kReportSchemaVersion = 2;

/// The JSON report (nlohmann::json serialised, schema kReportSchemaVersion).
std::string ReportJson(const SoakResult& result);

/// The report, written to `path` when the soak ends.
std::unique_ptr<Output> MakeReportOutput(std::string_view option, const std::string& path);

}  // namespace soak

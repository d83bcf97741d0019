#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/result.h"

namespace soak {

/// The version of the JSON report's schema (schemas/soak-report.schema.json).
inline constexpr int kReportSchemaVersion = 4;

/// How often a running soak rewrites its report.
inline constexpr std::int64_t kRunningReportEveryMs = 60'000;

/// Whether a report is of a soak that has ended or of one still running.
enum class ReportState { kFinished, kRunning };

/// The JSON report (nlohmann::json serialised, schema kReportSchemaVersion).
/// Running, its verdict is no PASS: a processor that holds so far is
/// INCOMPLETE, one that failed already FAIL.
std::string ReportJson(const SoakResult& result, ReportState state = ReportState::kFinished);

/// The short report of a soak that did not run: its status and why.
std::string NotRunJson(const NotRun& not_run);

/// The report: written when the load is about to start, every
/// kRunningReportEveryMs while it runs, and when the soak ends; each time
/// put on the disk before it replaces the one before (the machine may reset).
std::unique_ptr<Output> MakeReportOutput(std::string_view option, const std::string& path);

}  // namespace soak

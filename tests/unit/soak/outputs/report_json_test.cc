#include "soak/outputs/report_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "unit/soak/sample_results.h"

namespace {

using soak::CpuSummary;
using soak::RunInfo;
namespace samples = soak::samples;

TEST(ReportJson, MissingFiguresAreNullAndTheRestIsThere) {
  RunInfo info = samples::TenSeconds();
  info.temperature_reason = "no sensor";
  info.notes = {"x: skipped"};
  CpuSummary unpinned = samples::Held(0);
  unpinned.unpinned = "0-3";
  unpinned.unpinned_at_s = 2;
  soak::CpuPlace place;
  place.os_cpu = 4;
  place.os_name = "kernel CPU 4";
  place.package = 0;
  place.core = 2;
  place.siblings = {0};
  const auto report = nlohmann::json::parse(
      soak::ReportJson(samples::ResultOf(info, {unpinned, samples::Killed(1)}, {place, {}})));

  EXPECT_EQ(report["schema"], "heatspindle-soak-report");
  EXPECT_EQ(report["schema_version"], soak::kReportSchemaVersion);
  EXPECT_EQ(report["verdict"], "FAIL");
  EXPECT_EQ(report["host"], "box1");
  EXPECT_EQ(report["machine"]["online_processors"], 2);
  EXPECT_EQ(report["arguments"], nlohmann::json({"cores", "0", "1"}));
  EXPECT_EQ(report["started_at"], "2026-12-28T00:00:00Z");
  EXPECT_EQ(report["planned_duration_s"], 10.0);
  EXPECT_TRUE(report["stopped_by"].is_null());
  EXPECT_EQ(
      report["thresholds"],
      nlohmann::json::parse(R"({"min_busy":0.9,"max_rate_drop":0.1,"max_peer_gap":0.08,"baseline_s":5.0,)"
                            R"("window_s":30.0,"interval_s":1.0})"));
  EXPECT_EQ(report["not_judged"], nlohmann::json({"migrations", "peer", "throttle"}));
  EXPECT_EQ(report["sources"]["temperature"],
            nlohmann::json::parse(R"({"available":false,"reason":"no sensor"})"));
  EXPECT_EQ(report["sources"]["steal"], nlohmann::json::parse(R"({"available":true,"reason":null})"));
  EXPECT_EQ(report["notes"], nlohmann::json({"x: skipped"}));

  const auto& held = report["cpus"][0];
  EXPECT_EQ(held["passes_per_s"]["p50"], 1.234e6);
  EXPECT_EQ(held["hottest_c"], 61.0);
  EXPECT_EQ(held["throttle_events"], 0);
  EXPECT_EQ(held["unpinned"], nlohmann::json::parse(R"({"allowed":"0-3","at_s":2.0})"));
  EXPECT_EQ(held["verdict"], "INCOMPLETE");  // unpinned from outside: disturbed
  EXPECT_EQ(held["cpu"], 0);
  EXPECT_EQ(held["os_cpu"], 4);
  EXPECT_EQ(held["os_name"], "kernel CPU 4");
  EXPECT_EQ(held["core"], 2);
  EXPECT_EQ(
      held["rules"]["pinned"],
      nlohmann::json::parse(
          R"({"status":"failed","reasons":["disturbed: not pinned: allowed 0-3 at 2 s"],"cause":{"kind":"moved","outside":true,"text":"re-pinned from outside"}})"));
  EXPECT_EQ(held["rules"]["rate"], nlohmann::json::parse(R"({"status":"passed","reasons":[]})"));
  EXPECT_EQ(held["rules"]["peer"]["status"], "not judged");

  const auto& killed = report["cpus"][1];
  for (const char* field : {"os_cpu", "os_name", "package", "steal", "iowait", "hottest_c", "hottest_from",
                            "lowest_mhz", "throttle_events", "unpinned", "migrations"}) {
    EXPECT_TRUE(killed[field].is_null()) << field << " is " << killed[field];
  }
  EXPECT_EQ(killed["later_passes_per_s"], 0.0);  // measured as none: a figure, not a gap
  EXPECT_EQ(killed["ended"],
            nlohmann::json::parse(R"([{"worker":4242,"at_s":4.0,"how":"killed by signal 9"}])"));
  EXPECT_EQ(killed["verdict"], "FAIL");
  EXPECT_EQ(killed["reasons"],
            nlohmann::json({"worker 4242 ended at 4 s (killed by signal 9)",
                            "busy 40.0 % < 90.0 % over the whole 10 s: its worker ended at 4 s",
                            "work rate fell 100.0 % below its baseline over 5 s from 5 s "
                            "(1.10e6 -> 0.00 passes/s; at most 10.0 %): its worker ended at 4 s"}));
  EXPECT_EQ(killed["rules"]["throttle"]["status"], "not judged");
  EXPECT_EQ(killed["checks"],
            nlohmann::json::parse(R"({"checks":4000,"wrong_results":0,"first_wrong":null})"));
  EXPECT_EQ(killed["rules"]["computed"], nlohmann::json::parse(R"({"status":"passed","reasons":[]})"));
}

// A processor that computed wrong: its checks, the first wrong result as
// hexadecimal doubles, and the rule computed failed with the reason.
TEST(ReportJson, AWrongResultIsInTheChecksAndTheRules) {
  const auto report = nlohmann::json::parse(
      soak::ReportJson(samples::ResultOf(samples::TenSeconds(), {samples::ComputedWrong(0)})));
  const auto& cpu = report["cpus"][0];
  EXPECT_EQ(cpu["checks"], nlohmann::json::parse(R"({"checks":12000,"wrong_results":3,"first_wrong":)"
                                                 R"({"at_s":12.0,"kind":"known_answer","check":11000,)"
                                                 R"("expected":"0x1.8p+0","got":"0x1.8000000000001p+0"}})"));
  const std::string reason =
      "computed a wrong result 3 times (first at 12 s: a known answer of 0x1.8p+0 came back "
      "0x1.8000000000001p+0)";
  EXPECT_EQ(
      cpu["rules"]["computed"],
      nlohmann::json(
          {{"status", "failed"},
           {"reasons", {reason}},
           {"cause", {{"kind", "core"}, {"outside", false}, {"text", "the core itself computed wrong"}}}}));
  EXPECT_EQ(cpu["reasons"], nlohmann::json({reason}));
  EXPECT_EQ(report["verdict"], "FAIL");
}

// Running, the report is no PASS yet; finished, it says so; a soak that did
// not run has the short form, with no verdict.
TEST(ReportJson, RunningFinishedAndNotRun) {
  RunInfo info = samples::TenSeconds();
  info.previous = samples::Previous(soak::PreviousEnd::kRestarted);
  const auto held = samples::ResultOf(info, {samples::Held(0), samples::Held(1)});
  const auto running = nlohmann::json::parse(soak::ReportJson(held, soak::ReportState::kRunning));
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["verdict"], "INCOMPLETE");
  EXPECT_EQ(running["verdict_line"], "Running: no verdict yet - 2 of 2 CPUs holding; ran 10 s of 10 s");
  for (const auto& cpu : running["cpus"]) EXPECT_EQ(cpu["verdict"], "INCOMPLETE");
  EXPECT_EQ(running["run"], nlohmann::json::parse(R"({"id":"0123456789abcdef0123456789abcdef","pid":4242,)"
                                                  R"("process_start":"1234567",)"
                                                  R"("boot_id":"8a9f4c3e-5d1b-4b7e-9c2a-0f6e1d2c3b4a"})"));
  EXPECT_EQ(running["last_reading_at"], "2026-12-28T00:00:10Z");
  EXPECT_EQ(running["previous"]["end"], "restarted");
  EXPECT_EQ(running["previous"]["started_at"], "2026-12-27T19:33:20Z");
  EXPECT_EQ(running["previous"]["ran_s"], 7980.0);
  EXPECT_EQ(running["previous"]["line"], soak::PreviousLine(*info.previous));

  const auto failing = nlohmann::json::parse(soak::ReportJson(
      samples::ResultOf(info, {samples::Held(0), samples::Killed(1)}), soak::ReportState::kRunning));
  EXPECT_EQ(failing["verdict"], "FAIL");
  EXPECT_EQ(failing["cpus"][0]["verdict"], "INCOMPLETE");
  EXPECT_EQ(failing["cpus"][1]["verdict"], "FAIL");

  const auto finished = nlohmann::json::parse(soak::ReportJson(held));
  EXPECT_EQ(finished["state"], "finished");
  EXPECT_EQ(finished["verdict"], "PASS");

  info.last_reading_at.reset();
  const auto unread = nlohmann::json::parse(
      soak::ReportJson(samples::ResultOf(info, {samples::Held(0)}), soak::ReportState::kRunning));
  EXPECT_TRUE(unread["last_reading_at"].is_null());

  const auto not_run = nlohmann::ordered_json::parse(
      soak::NotRunJson({.line = "heatspindle-soak: could not run: x", .status = 3, .info = info}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : not_run.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "schema_version", "state", "status", "reason", "host",
                                            "machine", "soak_version", "program", "arguments", "run",
                                            "previous", "ended_at"}));
  EXPECT_EQ(not_run["state"], "not_run");
  EXPECT_EQ(not_run["status"], 3);
  EXPECT_EQ(not_run["reason"], "heatspindle-soak: could not run: x");
  EXPECT_EQ(not_run["previous"]["end"], "restarted");
}

TEST(ReportJson, UntilStoppedAndBytesThatAreNotUtf8) {
  RunInfo info = samples::TenSeconds();
  info.planned = {true, 0};
  info.stopped_by = "SIGTERM";
  info.mode_arguments = {"core", "\xff\xfe"};
  const auto report = nlohmann::json::parse(soak::ReportJson(samples::ResultOf(info, {samples::Held(0)})));
  EXPECT_TRUE(report["planned_duration_s"].is_null());
  EXPECT_EQ(report["stopped_by"], "SIGTERM");
  EXPECT_EQ(report["stopped"], true);
  EXPECT_EQ(report["verdict"], "PASS");  // forever ends by its operator's stop
  EXPECT_EQ(report["arguments"][1], "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ReportJson, StartedAtInUtc) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400.9, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
  };
  for (const auto& [since_1970, text] : cases) {
    RunInfo info = samples::TenSeconds();
    info.started_at = since_1970;
    EXPECT_EQ(nlohmann::json::parse(soak::ReportJson(samples::ResultOf(info, {})))["started_at"], text);
  }
}

}  // namespace

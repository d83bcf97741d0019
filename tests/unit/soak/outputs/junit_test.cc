#include "soak/outputs/junit.h"

#include <gtest/gtest.h>

#include <functional>

#include "unit/soak/sample_results.h"

namespace {

using soak::CpuSummary;
using soak::RunInfo;
namespace samples = soak::samples;

TEST(Junit, OneSuiteOneCasePerCpuAndTheVerdictsAsJunitReadsThem) {
  struct Case {
    std::string name;
    std::function<void(RunInfo&)> change;
    std::vector<CpuSummary> cpus;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"two that held",
       [](RunInfo&) {},
       {samples::Held(0), samples::Held(1)},
       {R"(<testsuites name="heatspindle-soak" tests="2" failures="0" errors="0" time="10.000">)",
        R"(<testsuite name="heatspindle-soak cores 0 1" hostname="box1" tests="2" failures="0" errors="0" )"
        R"(skipped="0" time="10.000" timestamp="2026-12-28T00:00:00Z">)",
        R"(<testcase name="CPU 0" classname="heatspindle-soak.box1" time="10.000">)",
        R"(<testcase name="CPU 1" classname="heatspindle-soak.box1" time="10.000">)",
        R"(<property name="min_busy" value="0.9"/>)", R"(<property name="max_peer_gap" value="0.08"/>)",
        R"(<property name="baseline_s" value="5"/>)", R"(<property name="window_s" value="30"/>)",
        R"(<property name="busy" value="0.991"/>)", R"(<property name="passes_per_s_p50" value="1234000"/>)",
        R"(<property name="verdict" value="PASS"/>)",
        // A rule not judged is told, and fails nothing.
        "<system-out>Not judged: migrations: ", "\nNot judged: peer: fewer than 3 peers"},
       {"<failure", "<error", "<skipped"}},
      {"a killed worker",
       [](RunInfo&) {},
       {samples::Held(0), samples::Killed(1)},
       {R"(tests="2" failures="1" errors="0")",
        R"x(<failure message="worker 4242 ended at 4 s (killed by signal 9)" type="ended">)x"
        "worker 4242 ended at 4 s (killed by signal 9)\n"
        "busy 40.0 % &lt; 90.0 % over the whole 10 s: its worker ended at 4 s\n",
        R"(<property name="verdict" value="FAIL"/>)", R"(<property name="later_passes_per_s" value="0"/>)"},
       {"<error"}},
      {"a CPU that computed wrong",
       [](RunInfo&) {},
       {samples::Held(0), samples::ComputedWrong(1)},
       {R"(tests="2" failures="1" errors="0")",
        R"x(<failure message="computed a wrong result 3 times (first at 12 s: a known answer of 0x1.8p+0 )x"
        R"x(came back 0x1.8000000000001p+0)" type="computed">)x",
        R"(<property name="checks" value="12000"/>)", R"(<property name="wrong_results" value="3"/>)"},
       {"<error"}},
      {"stopped halfway",
       [](RunInfo& info) {
         info.stopped_by = "SIGINT";
         info.ran_s = 5;
       },
       {samples::Held(0), samples::Held(1)},
       {R"(tests="2" failures="0" errors="2")", R"(time="5.000")",
        R"(<error message="incomplete: stopped early by SIGINT after 5 s of 10 s" type="incomplete">)"
        "Verdict: INCOMPLETE - stopped early by SIGINT after 5 s of 10 s;",
        R"(<property name="stopped_by" value="SIGINT"/>)"},
       {"<failure", R"(<property name="verdict" value="PASS"/>)"}},
      {"text to escape",
       [](RunInfo& info) {
         info.machine.host = "<odd & \"host\">";
         info.mode_arguments = {"cores", "0", "\xC3\xA9\x01'"};
         info.notes = {"a\tnote\nin two lines"};
       },
       {samples::Held(0)},
       {R"(hostname="&lt;odd &amp; &quot;host&quot;&gt;")",
        R"(name="heatspindle-soak cores 0 &#xe9;?&apos;")",
        R"(classname="heatspindle-soak.&lt;odd &amp; &quot;host&quot;&gt;")",
        R"(<property name="note" value="a?note?in two lines"/>)"},
       {"<odd", "\x01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInfo info = samples::TenSeconds();
    c.change(info);
    const std::string xml = soak::JunitXml(samples::ResultOf(info, c.cpus));
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << xml;
    EXPECT_TRUE(xml.ends_with("  </testsuite>\n</testsuites>\n")) << xml;
    EXPECT_EQ(samples::Count(xml, "<testsuite "), 1U);
    EXPECT_EQ(samples::Count(xml, "<testcase "), c.cpus.size());
    EXPECT_EQ(samples::Count(xml, "</testcase>"), c.cpus.size());
    EXPECT_EQ(samples::Count(xml, "<properties>"), c.cpus.size() + 1);
    for (const std::string& part : c.present)
      EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    for (const std::string& part : c.absent)
      EXPECT_EQ(xml.find(part), std::string::npos) << part << "\n" << xml;
    for (const char byte : xml) EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << int(byte);
  }
}

// A CI dashboard shows each of these as failed: the soak before this one
// that ended without a verdict, and a soak that did not run.
TEST(Junit, TheSoakBeforeAndASoakThatDidNotRunAreNoPass) {
  const std::string restarted = soak::PreviousLine(samples::Previous(soak::PreviousEnd::kRestarted));
  const std::string killed = soak::PreviousLine(samples::Previous(soak::PreviousEnd::kKilled));
  struct Case {
    std::string name;
    std::string xml;
    std::vector<std::string> present;
  };
  const auto after = [](soak::PreviousEnd end) {
    RunInfo info = samples::TenSeconds();
    info.previous = samples::Previous(end);
    return soak::JunitXml(samples::ResultOf(info, {samples::Held(0), samples::Held(1)}));
  };
  const auto not_run = [](int status, std::optional<soak::PreviousEnd> end) {
    soak::NotRun what{
        .line = "heatspindle-soak: could not run: x & y", .status = status, .info = samples::TenSeconds()};
    if (end) what.info.previous = samples::Previous(*end);
    return soak::JunitNotRunXml(what);
  };
  const std::vector<Case> cases = {
      {"the machine restarted under the soak before",
       after(soak::PreviousEnd::kRestarted),
       {R"(<testsuites name="heatspindle-soak" tests="3" failures="1" errors="0")",
        R"(<testcase name="previous soak" classname="heatspindle-soak.box1" time="7980.000">)",
        R"(<failure message=")" + restarted + R"(" type="restarted">)"}},
      {"the soak before was killed",
       after(soak::PreviousEnd::kKilled),
       {R"(tests="3" failures="0" errors="1")", R"(<error message=")" + killed + R"(" type="killed">)"}},
      {"could not run",
       not_run(3, std::nullopt),
       {R"(<testsuites name="heatspindle-soak" tests="1" failures="0" errors="1" time="0.000">)",
        R"(<testcase name="soak" classname="heatspindle-soak.box1" time="0.000">)",
        R"(<error message="heatspindle-soak: could not run: x &amp; y" type="could_not_run">)",
        R"(<property name="status" value="3"/>)"}},
      {"a usage error after a restart",
       not_run(2, soak::PreviousEnd::kRestarted),
       {R"(tests="2" failures="1" errors="1")", R"(type="usage_error">)", R"(type="restarted">)"}},
      {"stopped before the load started", not_run(4, std::nullopt), {R"(type="stopped">)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.xml.ends_with("  </testsuite>\n</testsuites>\n")) << c.xml;
    EXPECT_EQ(samples::Count(c.xml, "<testcase "), samples::Count(c.xml, "</testcase>"));
    for (const std::string& part : c.present)
      EXPECT_NE(c.xml.find(part), std::string::npos) << part << "\n" << c.xml;
  }
}

// The node's machine checks that fail the soak fail a case of their own: no
// processor's case fails for them, and a JUnit reader must not see a pass.
TEST(Junit, TheNodesMachineChecksThatFailTheSoakAreAFailingCase) {
  soak::SoakResult result = samples::ResultOf(samples::TenSeconds(), {samples::Held(0)});
  soak::MachineCheck check;
  check.record.os_cpu = 1;
  check.kind = "a memory controller read error (channel 0)";
  result.machine_checks = {check};
  const std::string reported = soak::JunitXml(result);
  EXPECT_EQ(reported.find("node machine checks"), std::string::npos) << reported;
  result.node_machine_checks_fail = true;
  const std::string failed = soak::JunitXml(result);
  EXPECT_NE(failed.find(R"(tests="2" failures="1")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(<testcase name="node machine checks")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"(<failure message="1 machine check of the node" type="machine-check">)"),
            std::string::npos)
      << failed;
}

}  // namespace

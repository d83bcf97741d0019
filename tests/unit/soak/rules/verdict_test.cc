#include "soak/rules/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/soak/fake_soak.h"

namespace {

using namespace soak_test;  // NOLINT(google-build-using-namespace): the fakes are this test's vocabulary
using soak::Outcome;
using soak::RuleStatus;

soak::SoakEnd Ended(bool cut_short = false, std::int64_t baseline_ms = 6000) {
  soak::SoakEnd end;
  end.cut_short = cut_short;
  end.interval_ms = 1000;
  end.baseline_ms = baseline_ms;
  end.window_ms = 30'000;
  return end;
}

soak::CpuVerdict JudgeOne(const CpuSummary& summary, const soak::SoakEnd& end = Ended(),
                          const soak::Thresholds& thresholds = {}) {
  return soak::JudgeSoak({summary}, {}, thresholds, end).cpus.at(0);
}

std::string StatusOf(const soak::CpuVerdict& verdict, const std::string& rule) {
  for (const auto& result : verdict.rules) {
    if (result.rule == rule)
      return soak::RuleStatusName(result.status) + (result.detail.empty() ? "" : ": " + result.detail);
  }
  return "missing";
}

// Each rule on a simulated processor: what fails it, with the words it fails
// with and the cause its readings show; a cause from outside (another task, a
// quota, a stop, steal, a kill, a move) leaves it incomplete, not failed.
TEST(Verdict, Rules) {
  struct Case {
    std::string name;
    int intervals;
    Shape shape;
    Outcome state;
    std::vector<std::string> reasons;  // none: it passes
  };
  constexpr auto kCore =
      ": ran slow at full time share, with no other task, steal, quota, throttling or frequency drop seen: "
      "the "
      "core itself";
  const std::vector<Case> cases = {
      {"steady", 60, [](int, Load&, FakeCpu&) {}, Outcome::kPass, {}},
      // Killed from outside: its busy and rate fall with it, as no worker runs.
      {"a worker killed",
       60,
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 57)
           Ends(cpu, "killed by signal 9"), cpu.Readings().workers[0].cause = soak::EndCause::kKilled;
       },
       Outcome::kIncomplete,
       {"disturbed: worker 41 ended at 57 s (killed by signal 9): ended from outside",
        "disturbed: busy 86.7 % < 90.0 % over 30 s from 30 s (net of 0.0 % steal): its worker ended from "
        "outside at "
        "57 s",
        "disturbed: work rate fell 13.3 % below its baseline over 30 s from 30 s (1.00e6 -> 8.67e5 passes/s; "
        "at most "
        "10.0 %): its worker ended from outside at 57 s"}},
      {"a worker that crashed",
       60,
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 59) Ends(cpu, "killed by signal 11");
       },
       Outcome::kFail,
       {"worker 41 ended at 59 s (killed by signal 11)"}},
      {"an end the OS does not tell",
       60,
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 59) cpu.Readings().workers[0].running = false;
       },
       Outcome::kFail,
       {"worker 41 ended at 59 s (its status is not known)"}},
      {"half busy, no reading tells why",
       60,
       [](int, Load& load, FakeCpu&) { load.busy = 0.5, load.times = false; },
       Outcome::kFail,
       {"busy 50.0 % < 90.0 % over 30 s from 0 s: the worker did not run for 50 % of it (no reading tells "
        "why)"}},
      {"another task took half",
       60,
       [](int, Load& load, FakeCpu&) { load.busy = 0.5, load.others = 0.5, load.waited = 0.5; },
       Outcome::kIncomplete,
       {"disturbed: busy 50.0 % < 90.0 % over 30 s from 0 s (net of 0.0 % steal): another task took 50 %"}},
      {"another task, told by the processor's times alone",
       60,
       [](int, Load& load, FakeCpu&) { load.busy = 0.5, load.others = 0.5; },
       Outcome::kIncomplete,
       {"disturbed: busy 50.0 % < 90.0 % over 30 s from 0 s (net of 0.0 % steal): another task took 50 %"}},
      // The quota throttles from 10 s on, the worker from 20 s: the window's
      // share of it is whole, not cut at the window's edge.
      {"a quota set at 10 s",
       60,
       [](int i, Load& load, FakeCpu&) {
         if (i > 10) load.quota = 0.4;
         if (i > 20) load.busy = 0.6, load.waited = 0.4;
       },
       Outcome::kIncomplete,
       {"disturbed: busy 60.0 % < 90.0 % over 30 s from 20 s (net of 0.0 % steal): a CPU quota held it back: "
        "the "
        "soak's cgroup was throttled 40 % of the time"}},
      {"stopped for 10 s",
       60,
       [](int i, Load& load, FakeCpu&) {
         if (i > 20 && i <= 30) load.busy = 0, load.rate = 0, load.stopped = true;
         load.waited = 0;
       },
       Outcome::kIncomplete,
       {"disturbed: busy 66.7 % < 90.0 % over 30 s from 0 s (net of 0.0 % steal): the worker was stopped for "
        "33 % of "
        "it",
        "disturbed: work rate fell 33.3 % below its baseline over 30 s from 6 s (1.00e6 -> 6.67e5 passes/s; "
        "at most "
        "10.0 %): the worker was stopped for 33 % of it"}},
      {"not runnable, not stopped",
       60,
       [](int, Load& load, FakeCpu&) { load.busy = 0.5, load.waited = 0; },
       Outcome::kFail,
       {"busy 50.0 % < 90.0 % over 30 s from 0 s (net of 0.0 % steal): the worker did not run for 50 % of it "
        "(not "
        "runnable: it slept or blocked)"}},
      // Steal is netted out of busy, but a window stolen past the share is no verdict.
      {"0.7 of a CPU with 0.3 stolen",
       60,
       [](int, Load& load, FakeCpu&) { load.steal = 0.3; },
       Outcome::kIncomplete,
       {"disturbed: the hypervisor stole 30.0 % over 30 s from 0 s (more than 10.0 %)"}},
      {"stolen within the share",
       60,
       [](int, Load& load, FakeCpu&) { load.steal = 0.08; },
       Outcome::kPass,
       {}},
      {"short even net of steal",
       60,
       [](int, Load& load, FakeCpu&) {
         load.steal = 0.3;
         load.busy = 0.6;
       },
       Outcome::kIncomplete,
       {"disturbed: busy 60.0 % < 90.0 % over 30 s from 0 s (net of 30.0 % steal): the hypervisor stole 30 % "
        "of it "
        "(more than 10 %)"}},
      {"busy without the processor's times",
       60,
       [](int, Load& load, FakeCpu&) {
         load.busy = 0.8;
         load.times = false;
       },
       Outcome::kFail,
       {"busy 80.0 % < 90.0 % over 30 s from 0 s: the worker did not run for 20 % of it (no reading tells "
        "why)"}},
      {"just short",
       60,
       [](int, Load& load, FakeCpu&) { load.busy = 0.8996, load.waited = 0.1004, load.others = 0.1004; },
       Outcome::kIncomplete,
       {"disturbed: busy 89.96 % < 90.00 % over 30 s from 0 s (net of 0.0 % steal): another task took 10 %"}},
      // A stall that an hour's average forgives (99.7 % busy) fails its window.
      {"a 10 s stall in an hour",
       3600,
       [](int i, Load& load, FakeCpu&) {
         load.waited = 0;
         if (i > 1800 && i <= 1810) load.busy = 0, load.rate = 0, load.stopped = true;
       },
       Outcome::kIncomplete,
       {"disturbed: busy 66.7 % < 90.0 % over 30 s from 1780 s (net of 0.0 % steal): the worker was stopped "
        "for 33 "
        "% of it",
        "disturbed: work rate fell 33.3 % below its baseline over 30 s from 1780 s (1.00e6 -> 6.67e5 "
        "passes/s; at "
        "most 10.0 %): the worker was stopped for 33 % of it"}},
      {"shorter than a window: the soak is one",
       20,
       [](int, Load& load, FakeCpu&) { load.busy = 0.5, load.times = false; },
       Outcome::kFail,
       {"busy 50.0 % < 90.0 % over the whole 20 s: the worker did not run for 50 % of it (no reading tells "
        "why)"}},
      {"pinned late",
       60,
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 4) cpu.Readings().workers[0].pinned = false, cpu.Readings().workers[0].allowed = "0-3";
       },
       Outcome::kIncomplete,
       {"disturbed: not pinned: allowed 0-3 at 4 s"}},
      {"moved",
       60,
       [](int i, Load&, FakeCpu& cpu) { cpu.Readings().workers[0].migrations = i < 30 ? 1 : 4; },
       Outcome::kIncomplete,
       {"disturbed: ran on another processor: moved 3 times between 29 s and 30 s"}},
      {"throttled",
       60,
       [](int i, Load&, FakeCpu& cpu) {
         cpu.Readings().sensors.throttle_count = 100 + (i > 30 ? 3 : 0) + (i > 50 ? 1 : 0);
       },
       Outcome::kFail,
       {"throttled 4 times"}},
      {"throttled before the soak only",
       60,
       [](int, Load&, FakeCpu& cpu) { cpu.Readings().sensors.throttle_count = 7000; },
       Outcome::kPass,
       {}},
      {"the rate halves after 30 s of 60 s",
       60,
       [](int i, Load& load, FakeCpu&) { load.rate = i <= 30 ? 1.2e6 : 6e5, load.waited = 0; },
       Outcome::kFail,
       {std::string(
            "work rate fell 50.0 % below its baseline over 30 s from 30 s (1.20e6 -> 6.00e5 passes/s; at "
            "most 10.0 %)") +
        kCore}},
      {"the rate halves with the clock",
       60,
       [](int i, Load& load, FakeCpu&) {
         load.rate = i <= 30 ? 1.2e6 : 6e5, load.waited = 0;
         load.mhz = i <= 30 ? 3000 : 1500;
       },
       Outcome::kFail,
       {"work rate fell 50.0 % below its baseline over 30 s from 30 s (1.20e6 -> 6.00e5 passes/s; at most "
        "10.0 %): "
        "its clock fell to 1500 MHz from 2250 MHz (its own and its peers')"}},
      {"the rate halves as it throttles",
       60,
       [](int i, Load& load, FakeCpu& cpu) {
         load.rate = i <= 30 ? 1.2e6 : 6e5, load.waited = 0;
         cpu.Readings().sensors.throttle_count = 100 + (i > 30 ? i - 30 : 0);
       },
       Outcome::kFail,
       {"work rate fell 50.0 % below its baseline over 30 s from 30 s (1.20e6 -> 6.00e5 passes/s; at most "
        "10.0 %): "
        "thermal throttling: 30 events",
        "throttled 30 times"}},
      {"a short soak's rest is one window",
       20,
       [](int i, Load& load, FakeCpu&) { load.rate = i <= 6 ? 1.2e6 : 9e5; },
       Outcome::kFail,
       {std::string(
            "work rate fell 25.0 % below its baseline over 14 s from 6 s (1.20e6 -> 9.00e5 passes/s; at "
            "most 10.0 %)") +
        kCore}},
      {"the rate falls within the limit",
       60,
       [](int i, Load& load, FakeCpu&) { load.rate = i <= 6 ? 1.2e6 : 1.1e6; },
       Outcome::kPass,
       {}},
      {"a reused id's CPU time starts again",
       60,
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 30) cpu.Readings().workers[0].cpu_seconds = 0.1;
       },
       Outcome::kPass,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const soak::CpuVerdict verdict = JudgeOne(SummaryOf(Simulate(c.intervals, c.shape)));
    EXPECT_EQ(soak::OutcomeName(verdict.state), soak::OutcomeName(c.state));
    EXPECT_EQ(verdict.Reasons(), c.reasons);
  }
}

// Where SMT shares a core, a reason names the core and the sibling.
TEST(Verdict, ASharedCoreIsNamedWithItsSibling) {
  soak::CpuPlace place;
  place.os_name = "kernel CPU 14";
  place.core = 7;
  place.siblings = {14, 15};
  EXPECT_EQ(soak::CpuNameWithCore(14, place), "CPU 14 (kernel CPU 14, core 7 with CPU 15)");
  place.siblings = {14};
  EXPECT_EQ(soak::CpuNameWithCore(14, place), "CPU 14 (kernel CPU 14)");
  place.siblings = {12, 13, 14, 15};
  EXPECT_EQ(soak::CpuNameWithCore(14, place), "CPU 14 (kernel CPU 14, core 7 with CPUs 12, 13, 15)");
}

// A rule that cannot be applied says why and fails nothing; a stretch never
// watched passes nothing.
TEST(Verdict, NotJudged) {
  struct Case {
    std::string name;
    int intervals;
    Shape shape;
    soak::SoakEnd end;
    std::string rule, status;
    Outcome state;
  };
  soak::SoakEnd no_page = Ended();
  no_page.has_pass_count = false;
  no_page.no_pass_count = "no work count: the pass page could not be made";
  soak::SoakEnd no_counts = Ended();
  no_counts.no_migrations = "the kernel tells no migration count";
  no_counts.no_throttle = "no thermal_throttle counters";
  const Shape steady = [](int, Load&, FakeCpu&) {};
  const std::vector<Case> cases = {
      {"no pass page", 60, steady, no_page, "rate",
       "not judged: no work count: the pass page could not be made", Outcome::kPass},
      {"no pass page, no peers", 60, steady, no_page, "peer",
       "not judged: no work count: the pass page could not be made", Outcome::kPass},
      {"a rest of 4 intervals", 10, steady, Ended(), "rate",
       "not judged: the soak after its baseline holds 4 intervals, at least 5 intervals (5 s) are needed",
       Outcome::kPass},
      {"a baseline of 2 intervals", 60, steady, Ended(false, 2000), "rate",
       "not judged: the baseline holds 2 intervals, at least 5 intervals (5 s) are needed", Outcome::kPass},
      {"no migration count", 60, steady, no_counts, "migrations",
       "not judged: the kernel tells no migration count", Outcome::kPass},
      {"no throttle count", 60, steady, no_counts, "throttle", "not judged: no thermal_throttle counters",
       Outcome::kPass},
      {"alone: no peers", 60, steady, Ended(), "peer",
       "not judged: fewer than 3 peers (0 other CPUs: alone on its core)", Outcome::kPass},
      {"no interval at all: judged on nothing, never passed", 0, steady, Ended(), "busy",
       "not judged: not watched over a whole interval of 1 s", Outcome::kIncomplete},
      {"cut short", 20, steady, Ended(true), "busy", "passed", Outcome::kIncomplete},
      {"cut short and failing", 20, [](int, Load& load, FakeCpu&) { load.busy = 0.2; }, Ended(true), "busy",
       "failed: busy 20.0 % < 90.0 % over the whole 20 s (net of 0.0 % steal): the worker did not run for 80 "
       "% of it "
       "(no reading tells why)",
       Outcome::kFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulated simulated = Simulate(c.intervals, c.shape, c.end.baseline_ms);
    const soak::CpuVerdict verdict = JudgeOne(SummaryOf(simulated), c.end);
    EXPECT_EQ(StatusOf(verdict, c.rule), c.status);
    EXPECT_EQ(verdict.state, c.state);
  }
}

// While forever goes on, only whole windows are judged: a slow first second
// ends nothing, a stall once a window has passed does.
TEST(Verdict, AsItGoes) {
  soak::SoakEnd going = Ended();
  going.ended = false;
  going.forever = true;
  struct Case {
    std::string name;
    int intervals;
    Shape shape;
    Outcome state;
  };
  const std::vector<Case> cases = {
      {"a slow start, before a window", 20, [](int i, Load& load, FakeCpu&) { load.busy = i < 3 ? 0.2 : 1; },
       Outcome::kPass},
      {"a stall after a good hour", 3630, [](int i, Load& load, FakeCpu&) { load.busy = i > 3600 ? 0.5 : 1; },
       Outcome::kFail},
      {"the rate halves", 120, [](int i, Load& load, FakeCpu&) { load.rate = i > 60 ? 5e5 : 1e6; },
       Outcome::kFail},
      {"ended", 10,
       [](int i, Load&, FakeCpu& cpu) {
         if (i == 5) Ends(cpu, "exit status 1");
       },
       Outcome::kFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeOne(SummaryOf(Simulate(c.intervals, c.shape)), going).state, c.state);
  }
}

// Peers: the same kind with as many loaded SMT siblings; a slow one fails
// against the median of the others, a group too small is not judged.
TEST(Verdict, Peers) {
  const auto summary = [](std::int32_t cpu, double later_rate) {
    CpuSummary s;
    s.cpu = cpu;
    s.workers = 1;
    s.busy = 1.0;
    s.watched_s = 60;
    s.rate = soak::Quantiles{later_rate, later_rate, later_rate};
    s.baseline_rate = later_rate;
    s.later_rate = later_rate;
    s.baseline_intervals = 6;
    s.later_intervals = 54;
    return s;
  };
  const auto place = [](std::int32_t package, std::vector<std::int32_t> siblings,
                        std::optional<std::string> type = std::nullopt) {
    soak::CpuPlace p;
    p.package = package;
    p.siblings = std::move(siblings);
    p.core_type = std::move(type);
    return p;
  };
  // Four alone on their cores: CPU 2 at about half the others' rate.
  const std::vector<CpuSummary> four = {summary(0, 5.4e5), summary(1, 5.45e5), summary(2, 2.8e5),
                                        summary(3, 5.35e5)};
  const auto verdict =
      soak::JudgeSoak(four, {place(0, {0}), place(0, {1}), place(1, {2}), place(1, {3})}, {}, Ended());
  EXPECT_EQ(verdict.cpus[0].state, Outcome::kPass);
  EXPECT_EQ(verdict.cpus[1].state, Outcome::kPass);
  EXPECT_EQ(verdict.cpus[3].state, Outcome::kPass);
  EXPECT_EQ(verdict.cpus[2].Reasons(),
            std::vector<std::string>{
                "work rate 48.1 % below its peers' median (2.80e5 against 5.40e5 passes/s of 3 "
                "peers, alone on its core; at most 8.0 %)"
                ": ran slow at full time share, with no other task, steal, quota, throttling or frequency "
                "drop seen: the core itself"});
  // The default gap: healthy peers 3 % apart (a guest's widest spread) pass; a core 10 % slower fails.
  for (const auto& [slowest, state] : {std::pair{0.97, Outcome::kPass}, std::pair{0.90, Outcome::kFail}}) {
    const std::vector<CpuSummary> spread = {summary(0, 1e6), summary(1, 1.01e6), summary(2, slowest * 1e6),
                                            summary(3, 0.99e6)};
    const auto judged =
        soak::JudgeSoak(spread, {place(0, {0}), place(0, {1}), place(0, {2}), place(0, {3})}, {}, Ended());
    EXPECT_EQ(soak::OutcomeName(judged.cpus[2].state), soak::OutcomeName(state)) << slowest;
    EXPECT_EQ(soak::OutcomeName(judged.cpus[3].state), "PASS") << slowest;
  }
  ASSERT_TRUE(verdict.cpus[2].peer.package_median);
  EXPECT_DOUBLE_EQ(*verdict.cpus[2].peer.package_median, 5.35e5);
  EXPECT_EQ(verdict.overall, soak::Outcome::kFail);
  EXPECT_EQ(verdict.Status(), 1);

  // SMT siblings both loaded are not peers of a CPU alone on its core; core types apart too.
  const std::vector<CpuSummary> mixed = {summary(0, 3e5), summary(1, 3e5), summary(2, 5.4e5),
                                         summary(3, 5.4e5), summary(4, 5.4e5)};
  const auto apart = soak::JudgeSoak(
      mixed, {place(0, {0, 1}), place(0, {0, 1}), place(0, {2}), place(0, {3}), place(0, {4}, "cpu_atom")},
      {}, Ended());
  for (const auto& cpu : apart.cpus) EXPECT_EQ(cpu.state, Outcome::kPass);
  EXPECT_EQ(apart.cpus[0].peer.group, "2 loaded SMT siblings");
  EXPECT_EQ(apart.cpus[4].peer.group, "cpu_atom, alone on its core");
  EXPECT_EQ(StatusOf(apart.cpus[2], "peer"),
            "not judged: fewer than 3 peers (1 other CPU: alone on its core)");
}

// A worker whose container's cpuset shrank under it is allowed onto another
// loaded processor: the reason names that one as the lines do, with the OS's
// number; any other set of processors stays as the indices read.
TEST(Verdict, AnUnpinnedWorkerNamesWhereItMayRun) {
  const auto summary = [](std::int32_t cpu, const char* unpinned) {
    CpuSummary s;
    s.cpu = cpu;
    s.workers = 1;
    s.busy = 1.0;
    s.watched_s = 10;
    if (unpinned != nullptr) s.unpinned = unpinned;
    s.unpinned_at_s = 3;
    return s;
  };
  const auto place = [](std::string os_name) {
    soak::CpuPlace p;
    p.os_name = std::move(os_name);
    return p;
  };
  const auto verdict =
      soak::JudgeSoak({summary(0, nullptr), summary(1, "0"), summary(2, "0-1")},
                      {place("kernel CPU 12"), place("kernel CPU 13"), place("kernel CPU 14")}, {}, Ended());
  EXPECT_EQ(StatusOf(verdict.cpus[0], "pinned"), "passed");
  EXPECT_EQ(verdict.cpus[1].Reasons(),
            std::vector<std::string>{"disturbed: not pinned: allowed CPU 0 (kernel CPU 12) at 3 s"});
  EXPECT_EQ(verdict.cpus[2].Reasons(), std::vector<std::string>{"disturbed: not pinned: allowed 0-1 at 3 s"});
}

TEST(Verdict, Overall) {
  const CpuSummary good = SummaryOf(Simulate(60, [](int, Load&, FakeCpu&) {}));
  const CpuSummary bad = SummaryOf(Simulate(60, [](int, Load& load, FakeCpu&) { load.busy = 0.5; }));
  struct Case {
    std::vector<CpuSummary> cpus;
    bool cut_short;
    soak::Outcome overall;
    int status;
  };
  const std::vector<Case> cases = {
      {{good, good}, false, soak::Outcome::kPass, 0},
      {{good, bad}, false, soak::Outcome::kFail, 1},
      {{good, good}, true, soak::Outcome::kIncomplete, 4},
      {{good, bad}, true, soak::Outcome::kFail, 1},
      {{}, false, soak::Outcome::kFail, 1},
  };
  for (const auto& c : cases) {
    const auto verdict = soak::JudgeSoak(c.cpus, {}, {}, Ended(c.cut_short));
    EXPECT_EQ(verdict.overall, c.overall);
    EXPECT_EQ(verdict.Status(), c.status);
  }
}

}  // namespace

// A machine check of a core fails its processors (both SMT threads), one of
// the node's fails none, unless the soak is told to fail on them.
TEST(Verdict, MachineChecks) {
  const CpuSummary good = SummaryOf(Simulate(60, [](int, Load&, FakeCpu&) {}));
  std::vector<CpuSummary> four(4, good);
  for (std::int32_t i = 0; i < 4; ++i) four[i].cpu = i;
  // CPUs 0 and 1 share a core; 2 and 3 are alone on theirs.
  std::vector<soak::CpuPlace> places(4);
  places[0].siblings = {0, 1};
  places[1].siblings = {0, 1};
  places[2].siblings = {2};
  places[3].siblings = {3};
  const auto check = [](std::int32_t cpu, std::int32_t bank, std::uint64_t status, double at_s) {
    soak::MachineCheckRecord record;
    record.os_cpu = cpu;
    record.bank = bank;
    record.status = status;
    return soak::Classify(record, "GenuineIntel", at_s, cpu);
  };
  const std::string core2 =
      "corrected machine check in bank 1 at 20 s (a data cache read error, status 0x9000000000000134)";
  struct Case {
    std::string name;
    std::vector<soak::MachineCheck> checks;
    bool fail_on_node;
    std::vector<std::string> failed;  // each CPU's machine-check rule
    soak::Outcome overall;
  };
  const std::string passed = "passed";
  const std::vector<Case> cases = {
      {"none", {}, true, {passed, passed, passed, passed}, Outcome::kPass},
      {"a core's, on CPU 2",
       {check(2, 1, 0x9000000000000134, 20)},
       false,
       {passed, passed, "failed: " + core2, passed},
       Outcome::kFail},
      {"a core's, on CPU 1: its SMT sibling CPU 0 too",
       {check(1, 0, 0xb000000000000005, 7)},
       false,
       {"failed: uncorrected machine check in bank 0 at 7 s (an internal parity error, status "
        "0xb000000000000005) on its SMT sibling CPU 1",
        "failed: uncorrected machine check in bank 0 at 7 s (an internal parity error, status "
        "0xb000000000000005)",
        passed, passed},
       Outcome::kFail},
      {"two on CPU 3",
       {check(3, 2, 0x9000000000000014, 4), check(3, 1, 0x9000000000000134, 9)},
       false,
       {passed, passed, passed,
        "failed: 2 machine checks, first: corrected machine check in bank 2 at 4 s (a data TLB error, status "
        "0x9000000000000014)"},
       Outcome::kFail},
      {"a memory controller's, read by CPU 1",
       {check(1, 7, 0x9000000000000090, 5)},
       false,
       {passed, passed, passed, passed},
       Outcome::kPass},
      {"a memory controller's in a core's bank",
       {check(1, 1, 0x9000000000000090, 5)},
       false,
       {passed, passed, passed, passed},
       Outcome::kPass},
      {"the node's, failing the soak",
       {check(1, 7, 0x9000000000000090, 5)},
       true,
       {passed, passed, passed, passed},
       Outcome::kFail},
  };
  for (const Case& c : cases) {
    soak::SoakEnd end = Ended();
    end.machine_checks = c.checks;
    end.fail_on_node_machine_checks = c.fail_on_node;
    const auto verdict = soak::JudgeSoak(four, places, {}, end);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(StatusOf(verdict.cpus[i], "machine-check"), c.failed[i]) << c.name;
    EXPECT_EQ(verdict.overall, c.overall) << c.name;
    EXPECT_EQ(verdict.node_machine_checks_fail, c.overall == Outcome::kFail && c.fail_on_node) << c.name;
  }
  soak::SoakEnd unread = Ended();
  unread.no_machine_checks =
      "no machine-check records can be read (no tracefs is mounted; cannot read the "
      "kernel log /dev/kmsg: Permission denied)";
  const auto verdict = soak::JudgeSoak(four, places, {}, unread);
  EXPECT_EQ(StatusOf(verdict.cpus[0], "machine-check"), "not judged: " + *unread.no_machine_checks);
  EXPECT_EQ(verdict.overall, Outcome::kPass);
  EXPECT_EQ(verdict.not_judged.back(), "machine-check");
}

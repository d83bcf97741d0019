// Fault, signal and load tests of the Linux build on real processes.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "e2e/posix_child.h"
#include "exit_status.h"
#include "pass_page_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::CgroupScope;
using e2e::Child;
using e2e::LastCpu;
using e2e::Options;
using e2e::Output;
using e2e::Processors;
using e2e::RunToEnd;

const std::string kExe = HEATSPINDLE_EXE;
const std::string kFaultExec = HEATSPINDLE_FAULT_EXEC;

std::vector<std::string> Args(const std::string& exe, std::initializer_list<std::string> words) {
  return e2e::Args(exe, words);
}

// `argv` run by fault_exec with `faults` injected.
std::vector<std::string> WithFaults(std::initializer_list<std::string> faults,
                                    std::vector<std::string> argv) {
  std::vector<std::string> wrapped{kFaultExec};
  wrapped.insert(wrapped.end(), faults);
  wrapped.push_back("--");
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return {};
}

TEST(Faults, UnwritableOutputKeepsEveryStatus) {
  e2e::TempFolder folder;
  const std::string lonely = e2e::RenamedCopy(kExe, folder.path(), "renamed").string();
  const struct {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {Args(kExe, {}), 1},                     // help text
      {Args(kExe, {"core", "-1"}), 254},       // no valid core
      {Args(kExe, {"cores", "x", "y"}), 254},  // skipped lines, then no valid core
      {Args(kExe, {"count", "x"}), 253},       // no valid count
      {Args(kExe, {"cores", "-5"}), 0},        // the worker's own line
      {Args(lonely, {"count", "2147483647"}),
       exit_status::kPosixFailFast},  // core-limit line, then the start failure
  };
  for (const Output output : {Output::kClosed, Output::kDevFull, Output::kPipeWithoutReader}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.argv.back() + " output mode " + std::to_string(static_cast<int>(output)));
      Options options;
      options.output = output;
      options.error_output = output;
      EXPECT_EQ(RunToEnd(c.argv, options).status, c.status);
    }
  }
}

// Every request to the kernel's random source fails (a seccomp filter on the
// shipped program): each pass is abandoned, and the worker stays pinned, busy
// and silent.
TEST(Faults, FailingRandomSourceKeepsTheWorkerBusyAndSilent) {
  Child worker(WithFaults({"--fail-getrandom"}, Args(kExe, {"core", std::to_string(Processors() - 1)})));
  ASSERT_TRUE(e2e::WaitForAffinity(worker.pid(), {LastCpu()}, 5s));
  EXPECT_EQ(ProcStatusField(worker.pid(), "Seccomp"), "2");  // the filter is on the worker itself
  EXPECT_GE(e2e::BusyShare(worker.pid(), 1000ms), 0.9);
  EXPECT_TRUE(worker.Running());
  EXPECT_EQ(worker.Stdout(), "");
  EXPECT_EQ(worker.Stderr(), "");
}

// The share of `pid`'s CPU time spent in the kernel over `window`.
double SystemShare(pid_t pid, std::chrono::milliseconds window) {
  const double system_before = e2e::SystemCpuSeconds(pid);
  const double cpu_before = e2e::CpuSeconds(pid);
  std::this_thread::sleep_for(window);
  const double cpu = e2e::CpuSeconds(pid) - cpu_before;
  return cpu > 0 ? (e2e::SystemCpuSeconds(pid) - system_before) / cpu : 0;
}

// Where the kernel offers getrandom in its vDSO, a worker's requests stay in
// user mode: almost none of its time is the kernel's. Where the vDSO's state
// cannot be mapped (a seccomp filter refuses MAP_DROPPABLE), the worker loads
// through getrandom(2) instead, and every pass's request shows as kernel time.
TEST(Faults, RandomRequestsTakeTheVdsoOrElseTheSystemCall) {
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOLOAD | RTLD_LAZY);
  const bool offered = vdso != nullptr && dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6") != nullptr;
  const std::string index = std::to_string(Processors() - 1);
  {
    Child worker(Args(kExe, {"core", index}));
    ASSERT_TRUE(e2e::WaitForAffinity(worker.pid(), {LastCpu()}, 5s));
    const double system = SystemShare(worker.pid(), 1000ms);
    if (offered) {
      // Far from the system call's share (about 0.85); the kernel's tick
      // sampling and a loaded machine's preemptions add a few hundredths.
      EXPECT_LE(system, 0.25);
    } else {
      EXPECT_GE(system, 0.1);
    }
  }
  Child fallback(WithFaults({"--fail-droppable-mmap"}, Args(kExe, {"core", index})));
  ASSERT_TRUE(e2e::WaitForAffinity(fallback.pid(), {LastCpu()}, 5s));
  EXPECT_GE(SystemShare(fallback.pid(), 1000ms), 0.1);  // a loop that dropped its requests would show none
  EXPECT_GE(e2e::BusyShare(fallback.pid(), 500ms), 0.9);
  EXPECT_EQ(fallback.Stdout() + fallback.Stderr(), "");
}

// The kernel refuses the pinning (a seccomp filter): the worker says so on
// standard error, exits with 71 and loads nothing.
TEST(Faults, RefusedPinningIsOneLineAnd71) {
  const auto result = RunToEnd(WithFaults({"--fail-setaffinity"}, Args(kExe, {"core", "0"})));
  EXPECT_EQ(result.status, exit_status::kPosixFailFast);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Cannot pin this process to processor 0: Operation not permitted (error 1)\n");
}

// Under QEMU user mode a pids limit meets QEMU's timing, not the launcher's:
// each process has a thread of QEMU's own besides.
constexpr const char* kPidsUnderQemu =
    "under QEMU user mode a pids limit counts QEMU's own threads at times the launcher does not set";

// How long a worker may take to end after its launcher before it counts as
// left running. A hang guard, not a speed goal: a worker left behind spins
// on for good, while an emulated guest on a busy host takes seconds to end one.
constexpr auto kLeftBehindAfter = 10s;

// A pids cgroup lets the launcher start two workers and refuses the third:
// the launcher ends with its line and 71, and the two it had started end
// with it. (The refusal itself shows they were there: the limit counts them.)
TEST(Faults, FailedStartEndsTheStartedWorkersWithTheLauncher) {
  if (e2e::RunsThroughInterpreter(kExe)) GTEST_SKIP() << kPidsUnderQemu;
  CgroupScope pids("pids");
  ASSERT_TRUE(pids.Made()) << "no writable pids cgroup here";
  ASSERT_TRUE(pids.Set("pids.max", "3"));  // the launcher and two workers
  const std::string a = std::to_string(Processors() - 1);
  Child launcher(pids.Inside(Args(kExe, {"cores", a, a, a, a})));
  EXPECT_EQ(launcher.WaitExit(10s), exit_status::kPosixFailFast);
  const auto deadline = std::chrono::steady_clock::now() + kLeftBehindAfter;
  EXPECT_EQ(launcher.Stderr(),
            "An error occurred trying to start process 'Heatspindle' with working directory '" +
                fs::current_path().string() + "'. Resource temporarily unavailable\n");
  EXPECT_EQ(launcher.Stdout(), "");
  // Orphans now, if alive: found by their process group, the launcher's.
  std::vector<pid_t> workers = e2e::GroupMembers(launcher.pid());
  while (!workers.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    workers = e2e::GroupMembers(launcher.pid());
  }
  EXPECT_EQ(workers.size(), 0u) << "workers were left running after their launcher";
}  // any left are killed with the group

// Workers that reject their index are let go of while the rest start: under a
// pids limit far below the number of entries, every one of them still starts.
// Fewer than 40 overlap on 2 CPUs, also under AddressSanitizer; its leak check
// at a worker's exit would take longer than the worker, and a process of its
// own, which under this limit it may not get ("LeakSanitizer has encountered
// a fatal error"): it is off in these workers. The other tests check their
// leaks on the same way out.
TEST(Faults, RejectedWorkersDoNotPileUpWhileOthersStart) {
  if (e2e::RunsThroughInterpreter(kExe)) GTEST_SKIP() << kPidsUnderQemu;
  CgroupScope pids("pids");
  ASSERT_TRUE(pids.Made()) << "no writable pids cgroup here";
  ASSERT_TRUE(pids.Set("pids.max", "64"));  // room for the few that overlap
  std::vector<std::string> argv{kExe, "cores"};
  constexpr int kEntries = 400;
  for (int i = 0; i < kEntries; ++i) argv.push_back("-1");
  Options options;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  // A bound for a hang only: under emulation 400 starts take longer than 20 s.
  const auto result = RunToEnd(pids.Inside(argv), options, std::chrono::minutes(5));
  EXPECT_EQ(result.status, 0) << result.err;
  std::string expected;
  for (int i = 0; i < kEntries; ++i) expected += "No valid core, exit.\n";
  EXPECT_TRUE(result.out == expected) << std::ranges::count(result.out, '\n') << " lines of " << kEntries;
}

// Without its culture library (hidden in a private mount namespace), or under
// a locale that the library refuses, the program reads ASCII as the root
// culture does: letters in any case, "+" and "-", and prints nothing more.
TEST(Faults, CultureWithoutItsLibraryKeepsTheAsciiRules) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding a library takes root";
  std::vector<std::string> hidden;
  const std::string libraries = HEATSPINDLE_ICU_LIBRARIES;
  for (std::size_t start = 0; start <= libraries.size();) {
    const std::size_t end = std::min(libraries.find(':', start), libraries.size());
    hidden.push_back("--hide");
    hidden.push_back(libraries.substr(start, end - start));
    start = end + 1;
  }
  const auto run = [&](bool hide, const std::string& locale, std::vector<std::string> words) {
    std::vector<std::string> argv{kFaultExec};
    if (hide) argv.insert(argv.end(), hidden.begin(), hidden.end());
    argv.push_back("--");
    argv.push_back(kExe);
    argv.insert(argv.end(), words.begin(), words.end());
    Options options;
    options.env["LC_ALL"] = locale;
    options.inherited_cpus = std::set<int>{LastCpu()};  // one processor: "all" is one worker
    return std::make_unique<Child>(argv, options);
  };
  const struct {
    bool hide;
    std::string locale;
  } settings[] = {{true, "tr_TR.UTF-8"},   {true, "cy_GB.UTF-8"},  {true, "sv_SE.UTF-8"},
                  {false, "xxxxxxxxxxxx"}, {false, "cy_GB.UTF-8"}, {false, "sq_AL.UTF-8"}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.locale + (setting.hide ? " without its library" : ""));
    for (const std::string all : {"ALL", "AlL", "alL"}) {
      auto launcher = run(setting.hide, setting.locale, {"COUNT", all});
      const auto workers = e2e::WaitForChildren(launcher->pid(), 1, 5s);
      ASSERT_EQ(workers.size(), 1u) << all << ": " << launcher->Stdout();
      EXPECT_TRUE(e2e::WaitForAffinity(workers.front(), {e2e::CpuOf(0)}, 5s));
      kill(workers.front(), SIGKILL);  // the launcher then ends by itself
      EXPECT_EQ(launcher->WaitExit(5s), 0);
      EXPECT_EQ(launcher->Stdout(), "");
      EXPECT_EQ(launcher->Stderr(), "");
    }
    auto plus_zero = run(setting.hide, setting.locale, {"Count", "+0"});
    EXPECT_EQ(plus_zero->WaitExit(5s), 0);
    EXPECT_EQ(plus_zero->Stdout() + plus_zero->Stderr(), "");
    auto minus_one = run(setting.hide, setting.locale, {"count", "-1"});
    EXPECT_EQ(minus_one->WaitExit(5s), 253);
    EXPECT_EQ(minus_one->Stdout(), "No valid count, exit.\n");
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Sanitizers reserve terabytes of address space, so this runs in the plain build only.
TEST(Faults, OutOfMemoryIsOneLineAndStatus71) {
  if (e2e::RunsThroughInterpreter(kExe)) {
    GTEST_SKIP() << "QEMU user mode ignores a program's RLIMIT_AS, and one set on QEMU fails QEMU's "
                    "own allocations: the allocation-failure sweep covers running out of memory";
  }
  std::vector<std::string> argv{kExe, "cores"};
  for (int i = 0; i < 100000; ++i) argv.push_back("x");
  const auto result = RunToEnd(WithFaults({"--address-space", std::to_string(12 << 20)}, argv));
  EXPECT_EQ(result.status, exit_status::kPosixFailFast);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Out of memory, exit.\n");
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
constexpr std::string_view kOutOfMemory = "Out of memory, exit.\n";
constexpr std::string_view kNoValidCore = "No valid core, exit.\n";

// A start of the program and how it ends when no allocation fails.
struct Start {
  std::vector<std::string> words;
  std::string out;  // whole lines; a launcher's workers write theirs here too
  int status = 0;
  bool loads = false;  // a worker's start: it never ends, it loads
};

// How a run ended, or that it loads: pinned to one processor and taking CPU
// time, which a process stuck on a lock does not.
struct Ending {
  std::optional<int> status;
  bool loads = false;
  bool group_ended = false;  // no worker of a launcher left behind
  std::string out;
  std::string err;
};

Ending Await(Child& child, bool may_load, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Ending ending;
  std::optional<double> pinned_cpu_seconds;
  while (!ending.status && !ending.loads && std::chrono::steady_clock::now() < deadline) {
    ending.status = child.WaitExit(5ms);
    if (ending.status || !may_load || e2e::AllowedCpus(child.pid()).size() != 1) continue;
    const double cpu_seconds = e2e::CpuSeconds(child.pid());
    if (!pinned_cpu_seconds) pinned_cpu_seconds = cpu_seconds;
    ending.loads = cpu_seconds >= *pinned_cpu_seconds + 0.05;
  }
  // A launcher's workers write their lines too: they end by themselves.
  while (ending.status && !ending.group_ended && std::chrono::steady_clock::now() < deadline) {
    ending.group_ended = e2e::GroupMembers(child.pid()).empty();
    if (!ending.group_ended) std::this_thread::sleep_for(5ms);
  }
  ending.out = child.Stdout();
  ending.err = child.Stderr();
  return ending;
}

// Why `ending` is not an end of `start` with allocations failing from some
// point on (`failed`: the shim failed one); empty when it is. Without a failed
// allocation it is the normal end. After one, no normal end (that would be a
// failure passed over, such as the culture library taken for missing): the
// process ends with its one line and 71, at any step, after what it had
// written until then (a launcher's workers already started end with it), or a
// worker loads. One more end is glibc's, where its dynamic loader cannot hand a failed
// allocation back to dlopen while it loads the culture library (the table of
// unique symbols, a library's thread-local block): it ends the process itself
// with its own line and 127, and nothing of the program can step in.
std::string Judge(const Start& start, const Ending& ending, bool failed) {
  if (ending.loads) return start.loads && ending.out.empty() && ending.err.empty() ? "" : "loads";
  if (!ending.status) return "neither ended nor loaded: hangs";
  if (!ending.group_ended) return "a worker hangs";
  std::string what =
      "status " + std::to_string(*ending.status) + ", out \"" + ending.out + "\", err \"" + ending.err + "\"";
  if (!failed) {
    return *ending.status == start.status && ending.out == start.out && ending.err.empty()
               ? ""
               : "no allocation failed, yet " + what;
  }
  const bool written_before =
      start.out.starts_with(ending.out) && (ending.out.empty() || ending.out.ends_with('\n'));
  if (*ending.status == exit_status::kPosixFailFast && ending.err == kOutOfMemory && written_before)
    return "";
  const bool loader = ending.err == "out of memory\n" ||
                      ending.err == "cannot allocate memory for thread-local data: ABORT\n";
  if (*ending.status == 127 && loader && ending.out.empty()) return "";
  return what;
}

// Every start runs once for each N, with every allocation from its N-th on
// failing (an LD_PRELOAD shim on the shipped program), until N has passed its
// whole start: each run ends as it does without the shim, or runs out of
// memory with its line and 71, or (a worker) loads; none aborts or hangs.
TEST(Faults, EveryFailedAllocationEndsAsOutOfMemory) {
  // A launcher's workers run without the shim: their start is that of "core -1".
  const Start starts[] = {
      {{"count", "0"}, "", 0},
      {{"core", "0"}, "", 0, true},
      {{"core", "-1"}, std::string(kNoValidCore), 254},
      {{"cores", "-1", "-1"}, std::string(kNoValidCore) + std::string(kNoValidCore), 0},
  };
  e2e::TempFolder folder;
  const std::size_t batch = static_cast<std::size_t>(std::clamp(Processors(), 2, 8));  // runs at once
  for (const Start& start : starts) {
    std::string name;
    for (const std::string& word : start.words) name += (name.empty() ? "" : " ") + word;
    SCOPED_TRACE(name);
    std::vector<std::string> argv{kExe};
    argv.insert(argv.end(), start.words.begin(), start.words.end());

    std::size_t allocations = 0;  // the last N at which the shim failed a call
    int loader_ends = 0;
    std::map<std::string, std::vector<std::size_t>> wrong;  // what went wrong, from which N on
    for (std::size_t first = 1; allocations + 1 >= first; first += batch) {
      ASSERT_LT(first, 100000u) << "the start never stops allocating";
      std::vector<std::unique_ptr<Child>> runs;
      for (std::size_t from = first; from < first + batch; ++from) {
        Options options;
        options.env = {{"LD_PRELOAD", HEATSPINDLE_FAIL_ALLOC},
                       {"FAIL_ALLOC_FROM", std::to_string(from)},
                       {"FAIL_ALLOC_MARKER", (folder.path() / std::to_string(from)).string()}};
        runs.push_back(std::make_unique<Child>(argv, options));
      }
      for (std::size_t from = first; from < first + batch && allocations + 1 >= from; ++from) {
        const Ending ending = Await(*runs[from - first], start.loads, 10s);
        const fs::path marker = folder.path() / std::to_string(from);
        const bool failed = fs::exists(marker);
        const std::string why = Judge(start, ending, failed);
        if (!why.empty()) wrong[why].push_back(from);
        if (failed) allocations = from;
        if (ending.status == 127) ++loader_ends;
        fs::remove(marker);
      }
    }  // every run still going (the workers that load) is ended here
    EXPECT_GT(allocations, 0u) << "the shim failed nothing: it is not in effect";
    for (const auto& [why, froms] : wrong) {
      ADD_FAILURE() << froms.size() << " runs (failing from allocation N on, N = " << froms.front() << ".."
                    << froms.back() << "): " << why;
    }
    std::printf("%s: %zu allocations, %d ends by the dynamic loader\n", name.c_str(), allocations,
                loader_ends);
  }
}
#else
TEST(Faults, EveryFailedAllocationEndsAsOutOfMemory) {
  GTEST_SKIP() << "AddressSanitizer allocates through its own functions: an LD_PRELOAD shim cannot fail them";
}
#endif

enum class Target { kGroup, kFirstWorker, kLauncher };

// Whether every one of `pids` has gone by `deadline`.
bool AllEndBy(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline) {
  const auto any_alive = [&] { return std::ranges::any_of(pids, e2e::Alive); };
  while (any_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return !any_alive();
}

// The workers go with their launcher, however it ends: by a signal to it
// alone as well as to its group. A worker ended alone ends nothing else.
TEST(Signals, WhatEachSignalEnds) {
  const struct {
    int signal;
    Target target;
    bool launcher_ends;  // at once, by the signal
    bool workers_end;
    bool sigint_ignored = false;  // started so, as a shell starts a background job
    int then = 0;                 // a signal to the launcher afterwards, which ends it and its workers
  } cases[] = {
      {SIGINT, Target::kGroup, true, true},          {SIGHUP, Target::kGroup, true, true},
      {SIGTERM, Target::kGroup, true, true},         {SIGTERM, Target::kFirstWorker, false, false},
      {SIGKILL, Target::kFirstWorker, false, false}, {SIGKILL, Target::kLauncher, true, true},
      {SIGTERM, Target::kLauncher, true, true},      {SIGINT, Target::kLauncher, false, false, true, SIGTERM},
  };
  const int n = std::min(2, Processors());
  for (const auto& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " target " +
                 std::to_string(static_cast<int>(c.target)) + (c.sigint_ignored ? " SIGINT ignored" : ""));
    std::vector<std::string> argv = Args(kExe, {"count", std::to_string(n)});
    if (c.sigint_ignored) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
    Child launcher(argv);
    const auto workers = e2e::WaitForChildren(launcher.pid(), n, 5s);
    ASSERT_EQ(workers.size(), static_cast<std::size_t>(n));
    for (const pid_t worker : workers) {
      ASSERT_TRUE(e2e::WaitForAffinity(worker, {e2e::CpuOf(std::stoi(e2e::CommandLine(worker)[2]))}, 5s));
      // The launcher changes no signal's disposition or mask for its workers.
      for (const char* field : {"SigIgn", "SigBlk"}) {
        EXPECT_EQ(ProcStatusField(worker, field), ProcStatusField(launcher.pid(), field)) << field;
      }
    }
    // QEMU user mode keeps its guest's dispositions to itself: /proc shows
    // the handler QEMU has on every signal that would end a process.
    if (c.sigint_ignored && !e2e::RunsThroughInterpreter(kExe)) {
      const auto ignored = std::stoull(ProcStatusField(launcher.pid(), "SigIgn"), nullptr, 16);
      EXPECT_NE(ignored & (1ull << (SIGINT - 1)), 0u) << "the launcher was not given SIGINT ignored";
    }

    const pid_t target = c.target == Target::kGroup      ? -launcher.pid()
                         : c.target == Target::kLauncher ? launcher.pid()
                                                         : workers.front();
    kill(target, c.signal);
    const auto killed_by = std::chrono::steady_clock::now() + kLeftBehindAfter;
    if (c.launcher_ends) {
      EXPECT_EQ(launcher.WaitExit(5s), -c.signal);
    } else {
      EXPECT_FALSE(launcher.WaitExit(300ms).has_value());
    }
    if (c.workers_end) {
      EXPECT_TRUE(AllEndBy(workers, std::chrono::steady_clock::now() + kLeftBehindAfter))
          << "a worker was left running after its launcher";
    } else {
      if (c.target == Target::kFirstWorker) {
        EXPECT_TRUE(AllEndBy({workers.front()}, killed_by));
      }
      std::this_thread::sleep_for(100ms);
      for (std::size_t i = c.target == Target::kFirstWorker ? 1 : 0; i < workers.size(); ++i) {
        EXPECT_TRUE(e2e::Alive(workers[i])) << "worker " << i;
      }
    }
    if (c.then != 0) {
      kill(launcher.pid(), c.then);
      EXPECT_EQ(launcher.WaitExit(5s), -c.then);
      EXPECT_TRUE(AllEndBy(workers, std::chrono::steady_clock::now() + kLeftBehindAfter))
          << "a worker was left running after its launcher";
    }
    if (c.target == Target::kFirstWorker) {
      // Ending the rest ends the launcher's wait, and the launcher, with 0.
      for (std::size_t i = 1; i < workers.size(); ++i) kill(workers[i], SIGKILL);
      EXPECT_EQ(launcher.WaitExit(5s), 0);
    }
  }  // each launcher's group is killed as its Child goes
}

// However few the CPUs, the launcher starts all of its workers in a time
// that does not grow with the workers per CPU: each worker is held stopped
// once it is pinned, so the launcher shares its CPUs with the few workers
// started since the last look, not with every one before them.
TEST(Load, TwoHundredFiftySixWorkers) {
  constexpr std::size_t kWorkers = 256;
  const int processors = Processors();
  std::vector<std::string> argv{kExe, "cores"};
  for (std::size_t i = 0; i < kWorkers; ++i) argv.push_back(std::to_string(i % processors));
  Child launcher(argv);
  std::vector<pid_t> held;  // pinned to the CPU of its index, and stopped, in the order seen
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (held.size() < kWorkers && std::chrono::steady_clock::now() < deadline) {
    for (const pid_t worker : e2e::ChildrenOf(launcher.pid())) {
      if (std::ranges::count(held, worker) != 0) continue;
      const auto line = e2e::CommandLine(worker);
      if (line.size() != 3 || line[1] != "core") continue;  // not its own program yet
      if (e2e::AllowedCpus(worker) != std::set<int>{e2e::CpuOf(std::stoi(line[2]))}) continue;
      kill(worker, SIGSTOP);
      held.push_back(worker);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held.size(), kWorkers) << e2e::ChildrenOf(launcher.pid()).size() << " started";
  // The launcher opens nothing its workers inherit: they hold just what the
  // launcher was given, which is what this test passes on (or fewer). Its
  // close-on-exec descriptors reach no worker (the pipe of its last start may
  // not be closed yet), nor does the one this test reads its own list with.
  const std::set<int> launcher_fds = e2e::InheritableDescriptors(launcher.pid());
  std::set<int> given = e2e::InheritableDescriptors(getpid());
  given.insert({1, 2});
  EXPECT_TRUE(std::includes(given.begin(), given.end(), launcher_fds.begin(), launcher_fds.end()));
  // One worker per entry (pids may wrap around: their order is no start order).
  std::map<std::vector<std::string>, std::size_t> lines, expected_lines;
  for (std::size_t i = 0; i < kWorkers; ++i)
    ++expected_lines[{"Heatspindle", "core", std::to_string(i % processors)}];
  // Natively a pinned worker holds nothing of its own. Under QEMU user mode
  // one may: QEMU gives the guest no vDSO, so the worker's dlopen of it
  // searches the library paths and holds /etc/ld.so.cache for a moment, and a
  // worker stopped then keeps it. A descriptor passed on is inheritable in the
  // worker too, so there the worker's inheritable ones are compared.
  const bool emulated = e2e::RunsThroughInterpreter(kExe);
  for (const pid_t worker : held) {
    ++lines[e2e::CommandLine(worker)];
    EXPECT_EQ(emulated ? e2e::InheritableDescriptors(worker) : e2e::OpenDescriptors(worker), launcher_fds)
        << worker;
  }
  EXPECT_EQ(lines, expected_lines);
  // End all but the first seen: once the others have all ended, the launcher
  // is still there, waiting for that one.
  const pid_t first = held.front();
  held.erase(held.begin());
  for (const pid_t worker : held) kill(worker, SIGKILL);
  const auto ended = [&] { return std::ranges::none_of(held, e2e::Alive); };
  for (int wait = 0; wait < 1000 && !ended(); ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(launcher.Running());
  kill(first, SIGKILL);
  EXPECT_EQ(launcher.WaitExit(10s), 0);
}

// A descriptor that the workers inherit (no close-on-exec) holding a pass
// page's bytes for `slots` processors, all counters zero; closed when dropped.
class PageBytes {
 public:
  enum Kind { kSealedMemfd, kUnsealedMemfd, kRegularFile };

  // `check`: the page asks its workers to check their work.
  PageBytes(Kind kind, int slots, bool check = false) : slots_(slots), size_(pass_page::PageSize(slots)) {
    if (kind == kRegularFile) {
      char name[] = "/tmp/heatspindle-page-XXXXXX";
      fd_ = mkstemp(name);
      unlink(name);
    } else {
      fd_ = memfd_create("heatspindle-pass-page", MFD_ALLOW_SEALING);
    }
    const pass_page::Header header = pass_page::MakeHeader(slots, check);
    made_ = fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(size_)) == 0 &&
            pwrite(fd_, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
            (kind != kSealedMemfd || fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0);
  }
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;
  ~PageBytes() { close(fd_); }

  bool Made() const { return made_; }
  std::string Number() const { return std::to_string(fd_); }
  std::vector<char> Bytes() const {
    std::vector<char> bytes(size_);
    return pread(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(size_) ? bytes
                                                                                    : std::vector<char>{};
  }
  // The line of `slot` as the page lays it out: word 0 the claims, then the cells.
  std::uint64_t Word(int slot, std::size_t word) const {
    std::uint64_t value = 0;
    pread(fd_, &value, sizeof value, static_cast<off_t>(pass_page::SlotOffset(slot) + sizeof value * word));
    return value;
  }
  std::uint64_t Claims(int slot) const { return Word(slot, 0); }
  // Word `word` of the check record of `slot`: 0 the checks, 1 the wrong results.
  std::uint64_t CheckWord(int slot, std::size_t word) const {
    std::uint64_t value = 0;
    pread(fd_, &value, sizeof value,
          static_cast<off_t>(pass_page::CheckOffset(slots_, slot) + sizeof value * word));
    return value;
  }
  std::uint64_t Cell(int slot, std::size_t cell) const { return Word(slot, 1 + cell); }
  std::uint64_t Passes(int slot) const {
    std::uint64_t passes = 0;
    for (std::size_t cell = 0; cell <= pass_page::kOwnedCells; ++cell) passes += Cell(slot, cell);
    return passes;
  }

 private:
  int slots_;
  std::size_t size_;
  int fd_ = -1;
  bool made_ = false;
};

// Workers given a page count their passes on their CPUs' counters, also when
// a launcher starts them, two workers of one CPU each on a cell it claimed;
// the others stay zero, and the workers stay silent. On a page that asks,
// they check their work too: their CPUs' checks rise, with no wrong result;
// on one that does not, no check is run.
TEST(PassPage, WorkersCountTheirPassesOnTheirCpusCounters) {
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "a page that asks for checks" : "a page that does not");
    const int processors = Processors();
    const PageBytes page(PageBytes::kSealedMemfd, processors, check);
    ASSERT_TRUE(page.Made());
    Options options;
    options.env[pass_page::kEnvironmentVariable] = page.Number();
    const int last = processors - 1;
    const int other = std::max(0, processors - 2);
    Child worker(Args(kExe, {"core", std::to_string(last)}), options);
    Child launcher(Args(kExe, {"cores", std::to_string(other), std::to_string(other)}), options);
    ASSERT_TRUE(e2e::WaitForAffinity(worker.pid(), {e2e::CpuOf(last)}, 5s));
    ASSERT_EQ(e2e::WaitForChildren(launcher.pid(), 2, 5s).size(), 2u);
    // Each count rises, and rises again: a wait bounded for a loaded machine.
    const auto rises = [](const auto& count) {
      const std::uint64_t from = count();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (count() == from && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      return count() > from;
    };
    for (int look = 0; look < 2; ++look) {
      if (check) {
        EXPECT_TRUE(rises([&] { return page.CheckWord(last, 0); })) << "look " << look;
        EXPECT_TRUE(rises([&] { return page.CheckWord(other, 0); })) << "look " << look;
      }
      EXPECT_TRUE(rises([&] { return page.Passes(last); })) << "look " << look;
      EXPECT_TRUE(rises([&] { return page.Cell(other, 0); })) << "look " << look;
      EXPECT_TRUE(rises([&] { return page.Cell(other, 1); })) << "look " << look;
    }
    EXPECT_EQ(page.Claims(other), last == other ? 3u : 2u);  // one machine CPU: all three there
    if (last != other) {
      EXPECT_EQ(page.Claims(last), 1u);
    }
    for (int slot = 0; slot < processors; ++slot) {
      EXPECT_EQ(page.CheckWord(slot, 1), 0u) << slot;  // no wrong result
      if (slot != last && slot != other) {
        EXPECT_EQ(page.Passes(slot), 0u) << slot;
      }
      if (!check || (slot != last && slot != other)) {
        EXPECT_EQ(page.CheckWord(slot, 0), 0u) << slot;
      }
    }
    EXPECT_GE(e2e::BusyShare(worker.pid(), 500ms), 0.9);
    EXPECT_EQ(worker.Stdout() + worker.Stderr() + launcher.Stdout() + launcher.Stderr(), "");
  }  // each Child ends its own group
}

// The variable names a descriptor the worker inherited that is no page the
// soak made, though it holds a page's bytes: the worker loads as without it
// and writes nothing there.
TEST(PassPage, AnInheritedDescriptorThatIsNoPageIsLeftAlone) {
  for (const auto kind : {PageBytes::kRegularFile, PageBytes::kUnsealedMemfd}) {
    SCOPED_TRACE(kind == PageBytes::kRegularFile ? "a regular file" : "a memfd without seals");
    const PageBytes bytes(kind, Processors());
    ASSERT_TRUE(bytes.Made());
    const std::vector<char> before = bytes.Bytes();
    Options options;
    options.env[pass_page::kEnvironmentVariable] = bytes.Number();
    Child worker(Args(kExe, {"core", std::to_string(Processors() - 1)}), options);
    ASSERT_TRUE(e2e::WaitForAffinity(worker.pid(), {LastCpu()}, 5s));
    EXPECT_GE(e2e::BusyShare(worker.pid(), 500ms), 0.9);
    EXPECT_TRUE(worker.Running());
    EXPECT_TRUE(bytes.Bytes() == before)
        << "written to; the last counter holds " << bytes.Passes(Processors() - 1);
    EXPECT_EQ(worker.Stdout() + worker.Stderr(), "");
  }
}

}  // namespace

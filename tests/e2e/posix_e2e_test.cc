// End-to-end tests of the Linux build: the real executable, read back
// through /proc and the process's own status and output.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "dispatch_table.h"
#include "e2e/posix_child.h"
#include "expected_help.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::Options;
using e2e::Output;
using e2e::RunToEnd;

const std::string kExe = HEATSPINDLE_EXE;

using e2e::LastCpu;
using e2e::Processors;

std::vector<std::string> Args(std::initializer_list<std::string> words) { return e2e::Args(kExe, words); }

fs::path RenamedCopy(const fs::path& folder, const std::string& name) {
  return e2e::RenamedCopy(kExe, folder, name);
}

using e2e::CgroupScope;
using e2e::WriteScript;

// The program's argv for a command line of the dispatch table.
std::vector<std::string> ArgvOf(const dispatch_table::Case& c) {
  std::vector<std::string> argv{kExe};
  for (const auto& argument : c.arguments) argv.push_back(dispatch_table::Ascii(argument));
  return argv;
}

std::string Shown(const std::vector<std::string>& argv) {
  std::string shown;
  for (std::size_t i = 1; i < argv.size(); ++i) shown += "[" + argv[i] + "]";
  return shown;
}

TEST(EndToEnd, HelpTextBytesAndStatus) {
  ASSERT_EQ(e2e::kHelpText.size(), e2e::kHelpBytesLf);
  for (const auto& c : dispatch_table::WithoutWorkers()) {
    if (c.action != front_end::Action::kPrintHelp) continue;
    const auto argv = ArgvOf(c);
    SCOPED_TRACE(Shown(argv));
    const auto result = RunToEnd(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, e2e::kHelpText);
    EXPECT_EQ(result.err, "");
  }
}

TEST(EndToEnd, DiagnosticsAndStatuses) {
  const std::string p = std::to_string(Processors());
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    int status;
  };
  std::vector<Case> cases = {
      {Args({"core", p}), "No valid core, exit.\n", 254},
      {Args({"cores", "x", p}),
       "Unknown core number \"x\", ignore it.\nUnknown core number \"" + p +
           "\", ignore it.\nNo valid core, exit.\n",
       254},
      // Shell metacharacters and bytes that are not UTF-8 are echoed as they came.
      {Args({"cores", "$(touch x);`y`|\xff\xfe"}),
       "Unknown core number \"$(touch x);`y`|\xff\xfe\", ignore it.\nNo valid core, exit.\n", 254},
  };
  // The rest that start no worker, but for the help text: the low byte of the decision's status.
  for (const auto& c : dispatch_table::WithoutWorkers()) {
    if (c.action == front_end::Action::kPrintHelp) continue;
    cases.push_back({ArgvOf(c), dispatch_table::Printed(c.lines), c.status & 0xFF});
  }
  // Run in an empty folder: an argument that a shell had interpreted would leave a file there.
  e2e::TempFolder folder;
  Options options;
  options.directory = folder.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.argv));
    const auto result = RunToEnd(c.argv, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(EndToEnd, CoreIsPinnedBusyAndSilent) {
  // The worker's set replaces the inherited one, wider or narrower. (A
  // narrower set also lowers the processor count, hence index 0 there.)
  const int first = e2e::CpuOf(0);
  const struct {
    std::optional<std::set<int>> inherited;
    int index;
    int cpu;
  } cases[] = {
      {std::nullopt, Processors() - 1, LastCpu()},
      {std::set<int>{LastCpu()}, 0, first},
  };
  for (const auto& c : cases) {
    if (c.inherited && Processors() < 2) continue;
    SCOPED_TRACE(c.index);
    Options options;
    options.inherited_cpus = c.inherited;
    Child worker(Args({"core", std::to_string(c.index)}), options);
    ASSERT_TRUE(e2e::WaitForAffinity(worker.pid(), {c.cpu}, 5s)) << "affinity never became {" << c.cpu << "}";
    EXPECT_GE(e2e::BusyShare(worker.pid(), 1000ms), 0.9);
    EXPECT_TRUE(worker.Running());
    EXPECT_EQ(worker.Stdout(), "");
    EXPECT_EQ(worker.Stderr(), "");
  }
}

TEST(EndToEnd, CountStartsPinnedWorkersAndWaitsForTheLast) {
  const int n = std::min(2, Processors());
  Child launcher(Args({"count", std::to_string(n)}));
  const auto workers = e2e::WaitForChildren(launcher.pid(), n, 5s);
  ASSERT_EQ(workers.size(), static_cast<std::size_t>(n));
  // Pids rise with each start: in pid order, the workers stand in start order.
  std::vector<std::vector<std::string>> command_lines;
  for (const pid_t worker : workers) {
    const auto argv = e2e::CommandLine(worker);
    command_lines.push_back(argv);
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_TRUE(e2e::WaitForAffinity(worker, {e2e::CpuOf(std::stoi(argv[2]))}, 5s)) << argv[2];
  }
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < n; ++i) expected.push_back({"Heatspindle", "core", std::to_string(i)});
  EXPECT_EQ(command_lines, expected);

  // End them last-started first: the launcher returns only after the last.
  for (std::size_t i = workers.size(); i-- > 1;) kill(workers[i], SIGTERM);
  EXPECT_FALSE(launcher.WaitExit(300ms).has_value());
  kill(workers[0], SIGKILL);
  EXPECT_EQ(launcher.WaitExit(5s), 0);
  EXPECT_EQ(launcher.Stdout(), "");
}

TEST(EndToEnd, CoresKeepsOrderDuplicatesAndNegativeEntries) {
  const std::string a = std::to_string(Processors() - 1);
  Child launcher(Args({"cores", a, "x", a, "-1"}));
  // The worker for -1 rejects its index and ends by itself; the other two stay.
  for (int i = 0; i < 500 && launcher.Stdout().find("exit") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto workers = e2e::ChildrenOf(launcher.pid());
  for (int i = 0; i < 500 && workers.size() != 2; ++i) {
    std::this_thread::sleep_for(10ms);
    workers = e2e::ChildrenOf(launcher.pid());
  }
  ASSERT_EQ(workers.size(), 2u);
  for (const pid_t worker : workers) {
    EXPECT_EQ(e2e::CommandLine(worker), (std::vector<std::string>{"Heatspindle", "core", a}));
    EXPECT_TRUE(e2e::WaitForAffinity(worker, {LastCpu()}, 5s));
  }
  EXPECT_EQ(launcher.Stdout(), "Unknown core number \"x\", ignore it.\nNo valid core, exit.\n");
  EXPECT_TRUE(launcher.Running());
  for (const pid_t worker : workers) kill(worker, SIGTERM);
  EXPECT_EQ(launcher.WaitExit(5s), 0);
}

TEST(EndToEnd, CoresStartsOneWorkerPerEntryInOrder) {
  // Standard output is a full pipe: the worker for -1 blocks on its line, so
  // all three stay to be read back, in pid order, which is start order.
  const std::string a = std::to_string(Processors() - 1);
  Options options;
  options.output = Output::kFullPipe;
  Child launcher(Args({"cores", a, a, "-1"}), options);
  const auto workers = e2e::WaitForChildren(launcher.pid(), 3, 5s);
  ASSERT_EQ(workers.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"Heatspindle", "core", a}, {"Heatspindle", "core", a}, {"Heatspindle", "core", "-1"}};
  std::vector<std::vector<std::string>> command_lines;
  for (const pid_t worker : workers) command_lines.push_back(e2e::CommandLine(worker));
  EXPECT_EQ(command_lines, expected);
  EXPECT_TRUE(e2e::WaitForAffinity(workers[0], {LastCpu()}, 5s));
  EXPECT_TRUE(e2e::WaitForAffinity(workers[1], {LastCpu()}, 5s));
}

TEST(EndToEnd, OnlyRejectedIndicesEndByThemselves) {
  const auto result = RunToEnd(Args({"cores", "-5", "-2147483648"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "No valid core, exit.\nNo valid core, exit.\n");
  EXPECT_EQ(RunToEnd(Args({"core", "-5"})).status, 254);
}

TEST(EndToEnd, WorkerIsNeverTakenFromTheCurrentDirectoryOrRelativePath) {
  e2e::TempFolder lonely;
  e2e::TempFolder planted;
  const fs::path copy = RenamedCopy(lonely.path(), "renamed");
  const fs::path marker = planted.path() / "started";
  fs::create_directories(planted.path() / "bin");
  for (const fs::path& fake : {planted.path() / "Heatspindle", planted.path() / "bin" / "Heatspindle"}) {
    WriteScript(fake, "touch '" + marker.string() + "'\n");
  }
  Options options;
  options.directory = planted.path();
  options.env["PATH"] = ".:bin::" + planted.path().string() + "/nowhere";
  const auto result = RunToEnd({copy.string(), "count", "1"}, options);
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "An error occurred trying to start process 'Heatspindle' with working directory '" +
                            planted.path().string() + "'. No such file or directory\n");
  EXPECT_FALSE(fs::exists(marker));
}

// A file beside the launcher by the worker's name, executable but no program
// (an ELF header and garbage): the launcher says so and ends with 71.
TEST(EndToEnd, WorkerThatIsNoExecutableIsAStartFailure) {
  e2e::TempFolder folder;
  const fs::path launcher_copy = RenamedCopy(folder.path(), "launcher");
  const fs::path worker = folder.path() / "Heatspindle";
  std::ofstream(worker) << "\x7f"
                           "ELFgarbage";
  fs::permissions(worker, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const auto result = RunToEnd({launcher_copy.string(), "cores", "0", "0"});
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "An error occurred trying to start process 'Heatspindle' with working directory '" +
                            fs::current_path().string() +
                            "'. The specified executable is not a valid application for this OS platform.\n");
}

TEST(EndToEnd, InsideARestrictedCpusetIndicesNumberItsCpus) {
  CgroupScope cpuset("cpuset");
  if (!cpuset.Made() || Processors() < 2) GTEST_SKIP() << "no writable cpuset cgroup here, or one CPU only";
  const std::string mems = cpuset.ParentValue("cpuset.mems");
  // The cpuset holds only the CPU of the last index: the processor count is
  // 1, and index 0 names the cpuset's first CPU, that one.
  ASSERT_TRUE(cpuset.Set("cpuset.cpus", std::to_string(LastCpu())));
  if (!cpuset.V2()) {
    ASSERT_TRUE(cpuset.Set("cpuset.mems", mems.empty() ? "0" : mems));
  }
  Child worker(cpuset.Inside(Args({"core", "0"})));
  EXPECT_TRUE(e2e::WaitForAffinity(worker.pid(), {LastCpu()}, 5s));
  EXPECT_GE(e2e::BusyShare(worker.pid(), 500ms), 0.9);
  EXPECT_EQ(RunToEnd(cpuset.Inside(Args({"core", "1"}))).status, 254);  // one processor only
  EXPECT_EQ(worker.Stdout() + worker.Stderr(), "");
}

// With a CPU offline in the middle, the processors are the online CPUs in
// order: count all loads each of them once, the last CPU included, and an
// index past them is no valid core.
TEST(EndToEnd, AnOfflineCpuLeavesNoGapInTheNumbering) {
  const std::set<int> before = e2e::OwnCpus();
  if (before.size() < 3) GTEST_SKIP() << "fewer than 3 CPUs: no gap to make";
  std::ifstream online_file("/sys/devices/system/cpu/online");
  std::string online_list;
  std::getline(online_file, online_list);
  if (online_list != "0-" + std::to_string(*before.rbegin()) || before.size() != 1u + *before.rbegin()) {
    GTEST_SKIP() << "this test runs on a subset of the CPUs (" << online_list << ")";
  }
  const int gap = *std::prev(before.end(), 2);
  e2e::OfflineCpu offline(gap);
  if (!offline.Made()) GTEST_SKIP() << offline.Why();
  std::set<int> expected = before;
  expected.erase(gap);
  const std::size_t count = expected.size();

  Child launcher(Args({"count", "all"}));
  const auto workers = e2e::WaitForChildren(launcher.pid(), count, 10s);
  ASSERT_EQ(workers.size(), count);
  std::set<int> loaded;
  for (const pid_t worker : workers) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (e2e::AllowedCpus(worker).size() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const auto cpus = e2e::AllowedCpus(worker);
    ASSERT_EQ(cpus.size(), 1u) << "worker " << worker << " is not pinned";
    loaded.insert(*cpus.begin());
  }
  EXPECT_EQ(loaded, expected);
  EXPECT_TRUE(launcher.Running());
  EXPECT_EQ(launcher.Stdout() + launcher.Stderr(), "");

  Child last(Args({"core", std::to_string(count - 1)}));
  EXPECT_TRUE(e2e::WaitForAffinity(last.pid(), {*before.rbegin()}, 5s));
  EXPECT_EQ(RunToEnd(Args({"core", std::to_string(count)})).status, 254);
}

TEST(EndToEnd, CpuQuotaCapsTheCount) {
  CgroupScope cpu("cpu");
  if (!cpu.Made() || Processors() < 3) GTEST_SKIP() << "no writable cpu cgroup here, or fewer than 3 CPUs";
  // 1.5 CPUs
  if (cpu.V2()) {
    ASSERT_TRUE(cpu.Set("cpu.max", "150000 100000"));
  } else {
    ASSERT_TRUE(cpu.Set("cpu.cfs_period_us", "100000"));
    ASSERT_TRUE(cpu.Set("cpu.cfs_quota_us", "150000"));
  }
  Child launcher(cpu.Inside(Args({"count", "all"})));
  e2e::WaitForChildren(launcher.pid(), 2, 5s);
  std::this_thread::sleep_for(300ms);  // time for a third start, were there one
  EXPECT_EQ(e2e::ChildrenOf(launcher.pid()).size(), 2u);
  EXPECT_EQ(launcher.Stdout(), "");
}

// A launcher under a portable numeric locale hands a negative index on with
// the root culture's "-" and maps no culture library to learn it; under
// sv_SE it maps one, and the worker gets U+2212 (below).
TEST(EndToEnd, APortableLocaleLaunchesNegativeIndicesWithoutTheCultureLibrary) {
  const struct {
    const char* locale;
    bool maps_icu;
  } cases[] = {{"C", false}, {"POSIX", false}, {"C.UTF-8", false}, {"sv_SE.UTF-8", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    Options options;
    options.env["LC_ALL"] = c.locale;
    const std::string last = std::to_string(Processors() - 1);
    Child launcher(Args({"cores", "-1", last}), options);
    // The -1 worker ends by itself; the one for the last CPU, started after it, stays.
    auto workers = e2e::ChildrenOf(launcher.pid());
    for (int i = 0; i < 1000; ++i) {
      if (workers.size() == 1 &&
          e2e::CommandLine(workers.front()) == std::vector<std::string>{"Heatspindle", "core", last}) {
        break;
      }
      std::this_thread::sleep_for(10ms);
      workers = e2e::ChildrenOf(launcher.pid());
    }
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(e2e::WaitForAffinity(workers.front(), {LastCpu()}, 5s));
    std::ifstream maps("/proc/" + std::to_string(launcher.pid()) + "/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
    EXPECT_EQ(mapped.find("libicu") != std::string::npos, c.maps_icu);
    for (int i = 0; i < 500 && launcher.Stdout().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(launcher.Stdout(), "No valid core, exit.\n");  // the worker read -1 and refused it
  }
}  // each Child ends its own group

TEST(EndToEnd, CultureSignsTravelToTheWorker) {
  // A recording stand-in beside a copy of the launcher shows the exact argv.
  e2e::TempFolder folder;
  const fs::path launcher_copy = RenamedCopy(folder.path(), "launcher");
  const fs::path record = folder.path() / "argv";
  WriteScript(folder.path() / "Heatspindle",
              "printf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\nexec '" + kExe + "' \"$@\"\n");
  Options swedish;
  swedish.env["LC_ALL"] = "sv_SE.UTF-8";
  const auto result = RunToEnd({launcher_copy.string(), "cores", "-3"}, swedish);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "No valid core, exit.\n");  // the worker read -3 and refused it
  std::ifstream recorded(record);
  std::string program, mode, index;
  std::getline(recorded, program);
  std::getline(recorded, mode);
  std::getline(recorded, index);
  EXPECT_EQ(mode, "core");
  EXPECT_EQ(index,
            "\xE2\x88\x92"
            "3");

  // The worker reads the culture's minus back: U+2212 then 0 is index 0.
  Child worker(Args({"core",
                     "\xE2\x88\x92"
                     "0"}),
               swedish);
  EXPECT_TRUE(e2e::WaitForAffinity(worker.pid(), {e2e::CpuOf(0)}, 5s));

  // Where the culture's sign carries a bidi mark, the bare sign reads too.
  for (const char* locale : {"fa_IR.UTF-8", "he_IL.UTF-8", "ar_SA.UTF-8"}) {
    Options bidi;
    bidi.env["LC_ALL"] = locale;
    Child zero(Args({"core", "-0"}), bidi);
    EXPECT_TRUE(e2e::WaitForAffinity(zero.pid(), {e2e::CpuOf(0)}, 5s)) << locale;
  }
  Options turkish;
  turkish.env["LC_ALL"] = "tr_TR.UTF-8";
  EXPECT_EQ(RunToEnd(Args({"COUNT", "0"}), turkish).status, 0);
}

}  // namespace

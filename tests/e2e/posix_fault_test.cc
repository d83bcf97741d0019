// Fault, signal and load tests of the Linux build on real processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/posix_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::LastCpu;
using e2e::Options;
using e2e::Output;
using e2e::Processors;
using e2e::RunToEnd;

const std::string kExe = HEATSPINDLE_EXE;
const std::string kSeamsExe = HEATSPINDLE_SEAMS_EXE;

std::vector<std::string> Args(const std::string& exe, std::initializer_list<std::string> words) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), words);
  return argv;
}

// A copy of the program under another name, alone in a folder: it finds no worker.
fs::path LonelyCopy(const e2e::TempFolder& folder) {
  const fs::path copy = folder.path() / "renamed";
  fs::copy_file(kExe, copy);
  return copy;
}

TEST(Faults, UnwritableOutputKeepsEveryStatus) {
  e2e::TempFolder folder;
  const std::string lonely = LonelyCopy(folder).string();
  const struct {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {Args(kExe, {}), 1},                          // help text
      {Args(kExe, {"core", "-1"}), 254},            // no valid core
      {Args(kExe, {"cores", "x", "y"}), 254},       // skipped lines, then no valid core
      {Args(kExe, {"count", "x"}), 253},            // no valid count
      {Args(kExe, {"cores", "-5"}), 0},             // the worker's own line
      {Args(lonely, {"count", "2147483647"}), 71},  // core-limit line, then the start failure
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

TEST(Faults, SeamsExistOnlyInTheTestBuild) {
  std::ifstream shipped(kExe, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(shipped), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("HEATSPINDLE_SEAM"), std::string::npos);
  std::ifstream seams(kSeamsExe, std::ios::binary);
  const std::string seam_bytes{std::istreambuf_iterator<char>(seams), std::istreambuf_iterator<char>()};
  EXPECT_NE(seam_bytes.find("HEATSPINDLE_SEAM"), std::string::npos);
}

TEST(Faults, FailingRandomSourceKeepsTheWorkerBusyAndSilent) {
  Options options;
  options.env["HEATSPINDLE_SEAM_RANDOM_FAILS"] = "1";
  Child worker(Args(kSeamsExe, {"core", std::to_string(Processors() - 1)}), options);
  ASSERT_TRUE(e2e::WaitForAffinity(worker.pid(), {LastCpu()}, 5s));
  EXPECT_GE(e2e::BusyShare(worker.pid(), 1000ms), 0.9);
  EXPECT_TRUE(worker.Running());
  EXPECT_EQ(worker.Stdout(), "");
  EXPECT_EQ(worker.Stderr(), "");
}

TEST(Faults, FailedStartKeepsEarlierWorkersAndStartsNoMore) {
  const std::string a = std::to_string(Processors() - 1);
  Options options;
  options.env["HEATSPINDLE_SEAM_FAIL_START"] = "3";
  Child launcher(Args(kSeamsExe, {"cores", a, a, a, a}), options);
  EXPECT_EQ(launcher.WaitExit(10s), 71);
  EXPECT_EQ(launcher.Stderr(),
            "An error occurred trying to start process 'Heatspindle' with working directory '" +
                fs::current_path().string() + "'. Resource temporarily unavailable\n");
  EXPECT_EQ(launcher.Stdout(), "");
  // The two started workers are orphans now: find them by their process group.
  std::vector<pid_t> workers;
  for (int i = 0; i < 200 && workers.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    workers = e2e::GroupMembers(launcher.pid());
  }
  std::this_thread::sleep_for(200ms);
  workers = e2e::GroupMembers(launcher.pid());
  ASSERT_EQ(workers.size(), 2u);
  for (const pid_t worker : workers) EXPECT_TRUE(e2e::WaitForAffinity(worker, {LastCpu()}, 5s));
}

enum class Target { kGroup, kFirstWorker, kLauncher };

TEST(Signals, WhatEachSignalEnds) {
  const struct {
    int signal;
    Target target;
    bool launcher_ends;  // at once, by the signal
    bool workers_end;
  } cases[] = {
      {SIGINT, Target::kGroup, true, true},          {SIGHUP, Target::kGroup, true, true},
      {SIGTERM, Target::kGroup, true, true},         {SIGTERM, Target::kFirstWorker, false, false},
      {SIGKILL, Target::kFirstWorker, false, false}, {SIGKILL, Target::kLauncher, true, false},
      {SIGTERM, Target::kLauncher, true, false},
  };
  const int n = std::min(2, Processors());
  for (const auto& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " target " +
                 std::to_string(static_cast<int>(c.target)));
    Child launcher(Args(kExe, {"count", std::to_string(n)}));
    const auto workers = e2e::WaitForChildren(launcher.pid(), n, 5s);
    ASSERT_EQ(workers.size(), static_cast<std::size_t>(n));
    for (const pid_t worker : workers)
      ASSERT_TRUE(e2e::WaitForAffinity(worker, {std::stoi(e2e::CommandLine(worker)[2])}, 5s));

    const pid_t target = c.target == Target::kGroup      ? -launcher.pid()
                         : c.target == Target::kLauncher ? launcher.pid()
                                                         : workers.front();
    kill(target, c.signal);
    if (c.launcher_ends) {
      EXPECT_EQ(launcher.WaitExit(5s), -c.signal);
    } else {
      EXPECT_FALSE(launcher.WaitExit(300ms).has_value());
    }
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const bool ended_by_this_signal = c.workers_end || (c.target == Target::kFirstWorker && i == 0);
      for (int wait = 0; wait < 200 && ended_by_this_signal && e2e::Alive(workers[i]); ++wait) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(e2e::Alive(workers[i]), !ended_by_this_signal) << "worker " << i;
    }
    if (c.target == Target::kFirstWorker) {
      // Ending the rest ends the launcher's wait, and the launcher, with 0.
      for (std::size_t i = 1; i < workers.size(); ++i) kill(workers[i], SIGKILL);
      EXPECT_EQ(launcher.WaitExit(5s), 0);
    }
  }  // each launcher's group is killed as its Child goes
}

TEST(Load, TwoHundredFiftySixWorkers) {
  constexpr int kWorkers = 256;
  std::vector<std::string> argv{kExe, "cores"};
  for (int i = 0; i < kWorkers; ++i) argv.push_back(std::to_string(i % Processors()));
  Child launcher(argv);
  const auto workers = e2e::WaitForChildren(launcher.pid(), kWorkers, 30s);
  ASSERT_EQ(workers.size(), static_cast<std::size_t>(kWorkers));
  // The launcher opens nothing its workers inherit: they hold just what the
  // launcher was given, which is this test's own descriptors (or fewer).
  const std::set<int> launcher_fds = e2e::OpenDescriptors(launcher.pid());
  std::set<int> given = e2e::OpenDescriptors(getpid());
  given.insert({1, 2});
  EXPECT_TRUE(std::includes(given.begin(), given.end(), launcher_fds.begin(), launcher_fds.end()));
  for (const pid_t worker : workers) {
    const auto command_line = e2e::CommandLine(worker);
    ASSERT_EQ(command_line.size(), 3u);
    EXPECT_TRUE(e2e::WaitForAffinity(worker, {std::stoi(command_line[2])}, 10s)) << worker;
    EXPECT_EQ(e2e::OpenDescriptors(worker), launcher_fds) << worker;
  }
  // End all but the first started; the launcher goes on waiting for that one.
  for (std::size_t i = 1; i < workers.size(); ++i) kill(workers[i], SIGKILL);
  EXPECT_FALSE(launcher.WaitExit(500ms).has_value());
  kill(workers.front(), SIGKILL);
  EXPECT_EQ(launcher.WaitExit(10s), 0);
}

}  // namespace

// The soak's load on Windows as platform::LoadProcess starts and ends it,
// driven by load_process_probe with the real program as the load (under Wine
// on Linux): its output and status, its arguments and environment, and its
// end with a soak that is ended at once.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/windows_child.h"

namespace {

using e2e::Child;
using e2e::Options;

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH + 1] = {};
  GetFullPathNameW(path.c_str(), MAX_PATH + 1, full, nullptr);
  return full;
}

std::wstring Exe() { return FullPath(e2e::OwnDirectory() + L"..\\Heatspindle.exe"); }
std::wstring Probe() { return e2e::OwnDirectory() + L"load_process_probe.exe"; }

// The probe's command line holding the load until it ends.
std::wstring Holding(const std::wstring& program, const std::wstring& arguments) {
  return L"\"load_process_probe\" --hold \"" + program + L"\" " + arguments;
}

// Ends, on every way out, the processes it was given.
class Ender {
 public:
  ~Ender() {
    for (const auto& process : processes_) TerminateProcess(process->handle(), 1);
    for (const auto& process : processes_) WaitForSingleObject(process->handle(), 5000);
  }
  HANDLE Add(DWORD pid) {
    processes_.push_back(std::make_unique<e2e::Process>(pid));
    return processes_.back()->handle();
  }

 private:
  std::vector<std::unique_ptr<e2e::Process>> processes_;
};

TEST(WindowsLoadProcess, ARefusingProgramGivesItsLineAndStatus) {
  const struct {
    std::wstring arguments;
    std::string lines;
  } cases[] = {
      {L"count x", "ended exit 4294967293\r\noutput No valid count, exit.\\r\\n\r\n"},
      // Each argument reaches the program whole, as it was given.
      {L"cores \"a b\" x\\\"y \"\" c\\ d\\\\\\\"e",
       "ended exit 4294967294\r\noutput Unknown core number \"a b\", ignore it.\\r\\n"
       "Unknown core number \"x\"y\", ignore it.\\r\\nUnknown core number \"\", ignore it.\\r\\n"
       "Unknown core number \"c\\\\\", ignore it.\\r\\nUnknown core number \"d\\\\\"e\", ignore it.\\r\\n"
       "No valid core, exit.\\r\\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
    const auto result = e2e::RunToEnd(Probe(), Holding(Exe(), c.arguments));
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.out.rfind("started ", 0), 0u) << result.out;
    EXPECT_EQ(result.out.substr(result.out.find("\r\n") + 2), c.lines);
  }
}

TEST(WindowsLoadProcess, AStrayPageVariableDoesNotReachTheLoad) {
  wchar_t system[MAX_PATH + 1] = {};
  GetSystemDirectoryW(system, MAX_PATH + 1);
  Options options;
  // Windows compares names without case: this one is the page's too.
  options.env = {{L"heatspindle_Pass_Page", L"stray"}, {L"HEATSPINDLE_TEST_MARK", L"kept"}};
  const auto result =
      e2e::RunToEnd(Probe(), Holding(std::wstring(system) + L"\\cmd.exe", L"/c set"), options);
  EXPECT_EQ(result.status, 0u);
  std::string upper = result.out;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_NE(upper.find("HEATSPINDLE_TEST_MARK=KEPT"), std::string::npos) << result.out;
  EXPECT_EQ(upper.find("PASS_PAGE"), std::string::npos) << result.out;
}

// Windows: the job terminated; every process in it ends, the launcher's
// workers in its own nested job as well, while the soak goes on.
TEST(WindowsLoadProcess, EndingTheLoadEndsItsWorkersAndLeavesTheSoak) {
  const int count = std::min(2, e2e::Processors());
  Child probe(Probe(),
              L"\"load_process_probe\" --end-after 3000 \"" + Exe() + L"\" count " + std::to_wstring(count));
  Ender ender;
  const auto launchers = e2e::WaitForChildren(probe.pid(), 1, 20000);
  ASSERT_EQ(launchers.size(), 1u);
  std::vector<HANDLE> load{ender.Add(launchers[0])};
  const auto workers = e2e::WaitForChildren(launchers[0], static_cast<std::size_t>(count), 2500);
  ASSERT_EQ(workers.size(), static_cast<std::size_t>(count));
  for (const DWORD pid : workers) load.push_back(ender.Add(pid));
  for (int i = 0; i < 500 && probe.Stdout().find("ended") == std::string::npos; ++i) Sleep(20);
  EXPECT_NE(probe.Stdout().find("\r\nended exit 1\r\n"), std::string::npos) << probe.Stdout();
  for (const HANDLE process : load) EXPECT_EQ(WaitForSingleObject(process, 2000), WAIT_OBJECT_0);
  EXPECT_FALSE(probe.WaitExit(0).has_value());
}

// Ended at once, as a task manager or a CI runner's time-out ends it, the
// soak takes its load along: the launcher and, through its own nested job,
// its workers; whether the soak runs in a job of its starter's or in none.
TEST(WindowsLoadProcess, EndingTheSoakAtOnceEndsTheLoadAndItsWorkers) {
  const int count = std::min(2, e2e::Processors());
  const DWORD bound = e2e::UnderWine() ? 20000 : 5000;
  const char* prefix = std::getenv("WINEPREFIX");
  if (e2e::UnderWine()) {
    ASSERT_NE(prefix, nullptr);
  }
  for (const bool in_job : {false, true}) {
    SCOPED_TRACE(in_job ? "inside the test's job" : "in no job");
    Options options;
    options.in_job = in_job;
    Child probe(Probe(), Holding(Exe(), L"count " + std::to_wstring(count)), options);
    Ender ender;
    const auto launchers = e2e::WaitForChildren(probe.pid(), 1, 20000);
    ASSERT_EQ(launchers.size(), 1u);
    std::vector<HANDLE> load{ender.Add(launchers[0])};
    const auto workers = e2e::WaitForChildren(launchers[0], static_cast<std::size_t>(count), 20000);
    ASSERT_EQ(workers.size(), static_cast<std::size_t>(count));
    std::vector<std::wstring> linux_processes;
    for (const DWORD pid : workers) {
      load.push_back(ender.Add(pid));
      const std::wstring line = e2e::CommandLineOf(load.back());
      ASSERT_FALSE(line.empty());
      const int index = line.back() - L'0';
      EXPECT_TRUE(e2e::WaitForMask(load.back(), std::uint64_t{1} << index, 10000)) << index;
      if (e2e::UnderWine()) {
        const auto linux_process = e2e::LinuxProcess({"Heatspindle", "core", std::to_string(index)},
                                                     std::string("WINEPREFIX=") + prefix);
        ASSERT_TRUE(linux_process.has_value()) << index;
        linux_processes.push_back(*linux_process);
      }
    }
    if (!in_job) {
      // No job but the load's own (and the launcher's within it) holds them.
      for (const HANDLE process : load) {
        BOOL in_a_job = FALSE;
        EXPECT_TRUE(IsProcessInJob(process, nullptr, &in_a_job) && in_a_job);
      }
    }

    ASSERT_TRUE(TerminateProcess(probe.handle(), 1));
    const ULONGLONG deadline = GetTickCount64() + bound;
    const auto left = [&] {
      const ULONGLONG now = GetTickCount64();
      return static_cast<DWORD>(now < deadline ? deadline - now : 0);
    };
    for (const HANDLE process : load) EXPECT_EQ(WaitForSingleObject(process, left()), WAIT_OBJECT_0);
    for (const std::wstring& folder : linux_processes) {
      while (!e2e::LinuxProcessEnded(folder) && left() > 0) Sleep(20);
      EXPECT_TRUE(e2e::LinuxProcessEnded(folder)) << std::string(folder.begin(), folder.end());
    }
  }
}

}  // namespace

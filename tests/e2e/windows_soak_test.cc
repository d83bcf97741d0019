// End-to-end tests of the Windows soak (under Wine on Linux): the real
// heatspindle-soak runs the real Heatspindle beside it; a worker ended from
// outside fails the soak.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/windows_child.h"

namespace {

std::wstring Soak() {
  wchar_t full[MAX_PATH + 1] = {};
  GetFullPathNameW((e2e::OwnDirectory() + L"..\\heatspindle-soak.exe").c_str(), MAX_PATH + 1, full, nullptr);
  return full;
}

// The live children of `parent`, waiting up to `milliseconds` for one while
// the soak still runs.
std::vector<DWORD> ChildrenWhileRunning(e2e::Child& soak, DWORD parent, DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  std::vector<DWORD> children;
  while (children.empty() && !soak.WaitExit(0) && GetTickCount64() < deadline) {
    children = e2e::WaitForChildren(parent, 1, 100);
  }
  return children;
}

// No busy share or work rate is judged: other work on the machine can sink
// those, never a worker's end or its pinning.
TEST(WindowsSoak, PassesAndFailsOnAnEndedWorker) {
  const std::wstring k = std::to_wstring(e2e::Processors() - 1);
  // Wine starts processes through its server and Linux: slower, but in time.
  const DWORD bound = e2e::UnderWine() ? 60000 : 20000;
  const struct {
    bool end_worker;
    DWORD status;
    const char* verdict;
    const char* says;  // in the summary: the verdict or a reason of the CPU
  } cases[] = {{false, 0, "Verdict: PASS", "PASS"}, {true, 1, "Verdict: FAIL", " ended at "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end_worker ? "a worker ended" : "undisturbed");
    // The child's job ends the soak and all it started, on every way out.
    e2e::Child soak(Soak(),
                    L"\"heatspindle-soak\" --interval 250ms --min-busy 0 --max-drop 100 4s cores " + k);
    if (c.end_worker) {
      // The soak's child is the launcher, whose child is the worker.
      const auto launcher = ChildrenWhileRunning(soak, soak.pid(), bound);
      ASSERT_EQ(launcher.size(), 1u) << soak.Stdout() << soak.Stderr();
      const auto workers = ChildrenWhileRunning(soak, launcher[0], bound);
      ASSERT_EQ(workers.size(), 1u) << soak.Stdout() << soak.Stderr();
      const e2e::Process worker(workers[0]);
      ASSERT_TRUE(e2e::WaitForMask(worker.handle(), std::uint64_t{1} << std::stoi(k), bound));
      Sleep(1500);
      ASSERT_TRUE(TerminateProcess(worker.handle(), 1));
    }
    const auto status = soak.WaitExit(bound);
    const std::string out = soak.Stdout();
    EXPECT_EQ(status, c.status) << out << soak.Stderr();
    EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// The operator's stop by the soak's console, as its keys give it: the soak
// stops (4 for a set time, 0 for forever) with its last sample taken while
// the load still ran, since the load is on no console that the event
// reaches (nor the window's closing, which Wine cannot send). Wine 8 sends
// Ctrl+C alone; Windows also Ctrl+Break.
TEST(WindowsSoak, AConsoleEventStopsTheSoakAndNeverReachesTheLoad) {
  const std::wstring k = std::to_wstring(e2e::Processors() - 1);
  const DWORD bound = e2e::UnderWine() ? 60000 : 20000;
  std::vector<std::pair<DWORD, std::string>> events = {{CTRL_C_EVENT, "Ctrl+C"}};
  if (!e2e::UnderWine()) events.emplace_back(CTRL_BREAK_EVENT, "Ctrl+Break");
  const struct {
    const wchar_t* duration;
    DWORD status;
    const char* says;
  } cases[] = {{L"60s", 4, "stopped early by "}, {L"forever", 0, "until stopped by "}};
  static int round = 0;
  for (const auto& [ctrl, name] : events) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " in a soak of " + std::string(c.duration, c.duration + std::wcslen(c.duration)));
      const e2e::TempFolder folder;
      const std::wstring list = folder.path() + L"\\console.txt";
      const std::wstring go = L"heatspindle-soak-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(round++);
      const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
      e2e::Options options;
      options.new_console = true;
      e2e::Child host(e2e::OwnDirectory() + L"console_host.exe",
                      L"\"console_host\" \"" + list + L"\" " + go + L" " + std::to_wstring(ctrl) + L" \"" +
                          Soak() +
                          L"\" \"\\\"heatspindle-soak\\\" --interval 250ms --min-busy 0 --max-drop 100 " +
                          c.duration + L" cores " + k + L"\"",
                      options);
      const auto soak = ChildrenWhileRunning(host, host.pid(), bound);
      ASSERT_EQ(soak.size(), 1u) << host.Stdout() << host.Stderr();
      const auto launcher = ChildrenWhileRunning(host, soak[0], bound);
      ASSERT_EQ(launcher.size(), 1u) << host.Stdout() << host.Stderr();
      const auto workers = ChildrenWhileRunning(host, launcher[0], bound);
      ASSERT_EQ(workers.size(), 1u) << host.Stdout() << host.Stderr();
      const e2e::Process worker(workers[0]);
      ASSERT_TRUE(e2e::WaitForMask(worker.handle(), std::uint64_t{1} << std::stoi(k), bound));
      Sleep(1500);
      SetEvent(event);
      const auto status = host.WaitExit(bound);
      CloseHandle(event);
      const std::string out = host.Stdout();
      EXPECT_EQ(status, c.status) << out << host.Stderr();
      EXPECT_NE(out.find(c.says + name), std::string::npos) << out;
      EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
      EXPECT_EQ(out.find(" ended at "), std::string::npos) << out;

      std::set<DWORD> on_console;
      std::ifstream ids{std::filesystem::path(list)};
      for (DWORD id = 0; ids >> id;) on_console.insert(id);
      EXPECT_TRUE(on_console.contains(soak[0])) << "the soak is on the console the event reaches";
      EXPECT_FALSE(on_console.contains(launcher[0])) << "the launcher shares the soak's console";
      EXPECT_FALSE(on_console.contains(workers[0])) << "a worker shares the soak's console";
    }
  }
}

// Run with a culture whose code page is not UTF-8 (under Wine: LC_ALL):
// an error line names the path as standard output would, in that page, not
// as raw UTF-8 ("\xC3\xBC" for "\u00fc" under 1252 or 437).
TEST(WindowsSoakCodePage, ErrorLinesInTheConsolesCodePage) {
  const char* expected = std::getenv("HEATSPINDLE_TEST_CODE_PAGE");
  ASSERT_NE(expected, nullptr) << "run by the test that sets a code page";
  const UINT console = GetConsoleOutputCP();
  const UINT code_page = console != 0 ? console : GetACP();
  ASSERT_EQ(std::to_string(code_page), expected);
  const e2e::TempFolder folder;
  const std::wstring path = folder.path() + L"\\\u00fc\\r.json";  // a folder that is not there
  char bytes[16] = {};
  const int length =
      WideCharToMultiByte(code_page, 0, L"\\\u00fc\\r.json", -1, bytes, sizeof bytes, nullptr, nullptr);
  ASSERT_GT(length, 1);
  const auto result = e2e::RunToEnd(Soak(), L"\"heatspindle-soak\" --report \"" + path + L"\" 2s cores 0");
  EXPECT_EQ(result.status, 2u) << result.err;
  EXPECT_NE(result.err.find("cannot write --report"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(std::string(bytes)), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("\xC3\xBC"), std::string::npos) << result.err;
}

}  // namespace

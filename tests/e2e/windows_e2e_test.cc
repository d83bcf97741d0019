// End-to-end tests of the Windows build, run as a Windows program (under
// Wine on Linux): the real executable, read back through Win32 and, where
// Wine is underneath, through Linux's /proc as well.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch_table.h"
#include "e2e/windows_child.h"
#include "exit_status.h"
#include "expected_help.h"

namespace {

using e2e::Child;
using e2e::Options;
using e2e::RunToEnd;

constexpr DWORD kFailFast = exit_status::kWindowsFailFast;

std::wstring Exe() {
  wchar_t full[MAX_PATH + 1] = {};
  GetFullPathNameW((e2e::OwnDirectory() + L"..\\Heatspindle.exe").c_str(), MAX_PATH + 1, full, nullptr);
  return full;
}

// Runs the program with `arguments` after the quoted name, as a user's shell would.
e2e::Result RunProgram(const std::wstring& arguments, const Options& options = {}) {
  return RunToEnd(Exe(), L"\"Heatspindle\" " + arguments, options);
}

std::string Crlf(const std::string& lines) {
  std::string text;
  for (const char c : lines) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return text;
}

const std::string kHelp = Crlf(std::string(e2e::kHelpText));

// A command line of the dispatch table as a user's shell would write it: an
// argument that is empty or holds a blank in quotes.
std::wstring ArgumentsOf(const dispatch_table::Case& c) {
  std::wstring line;
  for (const auto& argument : c.arguments) {
    const std::wstring word(argument.begin(), argument.end());
    if (!line.empty()) line += L' ';
    line += word.empty() || word.find(L' ') != std::wstring::npos ? L"\"" + word + L"\"" : word;
  }
  return line;
}

TEST(WindowsEndToEnd, HelpTextIsExactly647Characters) {
  ASSERT_EQ(kHelp.size(), e2e::kHelpCharactersCrLf);
  for (const auto& c : dispatch_table::WithoutWorkers()) {
    if (c.action != front_end::Action::kPrintHelp) continue;
    const std::wstring arguments = ArgumentsOf(c);
    SCOPED_TRACE(std::string(arguments.begin(), arguments.end()));
    const auto result = RunProgram(arguments);
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.out, kHelp);
    EXPECT_EQ(result.err, "");
  }
}

TEST(WindowsEndToEnd, DiagnosticsAndStatuses) {
  const std::wstring p = std::to_wstring(e2e::Processors());
  const std::string p_text = std::to_string(e2e::Processors());
  struct Case {
    std::wstring arguments;
    std::string out;
    DWORD status;
  };
  std::vector<Case> cases = {
      {L"core " + p, "No valid core, exit.\n", 0xFFFFFFFE},
      {L"cores x " + p,
       "Unknown core number \"x\", ignore it.\nUnknown core number \"" + p_text +
           "\", ignore it.\nNo valid core, exit.\n",
       0xFFFFFFFE},
      {L"cores -5", "No valid core, exit.\n", 0},  // the worker refuses -5; the launcher returns 0
  };
  // The rest that start no worker, but for the help text: the decision's status as a DWORD.
  for (const auto& c : dispatch_table::WithoutWorkers()) {
    if (c.action == front_end::Action::kPrintHelp) continue;
    cases.push_back({ArgumentsOf(c), dispatch_table::Printed(c.lines), static_cast<DWORD>(c.status)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
    const auto result = RunProgram(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, Crlf(c.out));
    EXPECT_EQ(result.err, "");
  }
}

TEST(WindowsEndToEnd, CoreIsPinnedOnBothSidesAndBusy) {
  const int k = e2e::Processors() - 1;
  Child worker(Exe(), L"\"Heatspindle\" core " + std::to_wstring(k));
  ASSERT_TRUE(e2e::WaitForMask(worker.handle(), std::uint64_t{1} << k, 10000));
  if (e2e::UnderWine()) {
    // Wine keeps no CPU times of other processes: the Linux side tells. This
    // build's own Wine prefix tells its worker from any other.
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr);
    const std::string marker = std::string("WINEPREFIX=") + prefix;
    const auto linux_process = e2e::LinuxProcess({"Heatspindle", "core", std::to_string(k)}, marker);
    ASSERT_TRUE(linux_process.has_value());
    EXPECT_EQ(e2e::LinuxCpus(*linux_process), std::set<int>{k});
    EXPECT_GE(e2e::LinuxBusyShare(*linux_process, 1000), 0.9);
  } else {
    EXPECT_GE(e2e::BusyShare(worker.handle(), 1000), 0.9);
  }
  EXPECT_FALSE(worker.WaitExit(0).has_value());
  EXPECT_EQ(worker.Stdout(), "");
  EXPECT_EQ(worker.Stderr(), "");
}

TEST(WindowsEndToEnd, CountStartsQuotedWorkersAndWaitsForBoth) {
  if (e2e::Processors() < 2) GTEST_SKIP() << "one processor";
  Child launcher(Exe(), L"\"Heatspindle\" count 2");
  const auto workers = e2e::WaitForChildren(launcher.pid(), 2, 10000);
  ASSERT_EQ(workers.size(), 2u);
  std::vector<std::wstring> command_lines;
  std::vector<std::unique_ptr<e2e::Process>> processes;
  for (const DWORD pid : e2e::InStartOrder(workers)) {
    processes.push_back(std::make_unique<e2e::Process>(pid));
    const std::wstring line = e2e::CommandLineOf(processes.back()->handle());
    command_lines.push_back(line);
    const int index = line.back() - L'0';
    EXPECT_TRUE(e2e::WaitForMask(processes.back()->handle(), std::uint64_t{1} << index, 10000));
  }
  EXPECT_EQ(command_lines, (std::vector<std::wstring>{L"\"Heatspindle\" core 0", L"\"Heatspindle\" core 1"}));

  TerminateProcess(processes[1]->handle(), 1);
  EXPECT_FALSE(launcher.WaitExit(300).has_value());
  TerminateProcess(processes[0]->handle(), 1);
  EXPECT_EQ(launcher.WaitExit(10000), 0u);
}

// The workers of a launcher, ended by the test on every way out, also those
// it started after they were looked for.
class Workers {
 public:
  Workers(DWORD launcher, std::size_t count) : launcher_(launcher) {
    for (const DWORD pid : e2e::WaitForChildren(launcher, count, 10000)) {
      processes_.push_back(std::make_unique<e2e::Process>(pid));
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    for (const DWORD pid : e2e::WaitForChildren(launcher_, 0, 0)) {
      processes_.push_back(std::make_unique<e2e::Process>(pid));
    }
    for (const auto& process : processes_) TerminateProcess(process->handle(), 1);
    for (const auto& process : processes_) WaitForSingleObject(process->handle(), 5000);
  }
  const std::vector<std::unique_ptr<e2e::Process>>& processes() const { return processes_; }

 private:
  DWORD launcher_;
  std::vector<std::unique_ptr<e2e::Process>> processes_;
};

// Ended at once, as a task manager or a CI runner's time-out ends it, the
// launcher takes its workers along, whether it runs in a job of its own
// starter's (where its workers' job nests) or in none.
TEST(WindowsEndToEnd, EndingTheLauncherEndsItsWorkers) {
  const int count = std::min(2, e2e::Processors());
  // Wine ends processes through its server and Linux: slower, but in time.
  const DWORD bound = e2e::UnderWine() ? 20000 : 5000;
  const char* prefix = std::getenv("WINEPREFIX");
  if (e2e::UnderWine()) {
    ASSERT_NE(prefix, nullptr);
  }
  for (const bool in_job : {false, true}) {
    SCOPED_TRACE(in_job ? "inside the test's job" : "in no job");
    Options options;
    options.in_job = in_job;
    Child launcher(Exe(), L"\"Heatspindle\" count " + std::to_wstring(count), options);
    const Workers workers(launcher.pid(), static_cast<std::size_t>(count));
    ASSERT_EQ(workers.processes().size(), static_cast<std::size_t>(count));
    std::vector<std::wstring> linux_processes;
    for (const auto& worker : workers.processes()) {
      ASSERT_TRUE(worker->valid());
      const std::wstring line = e2e::CommandLineOf(worker->handle());
      ASSERT_FALSE(line.empty());
      const int index = line.back() - L'0';
      EXPECT_TRUE(e2e::WaitForMask(worker->handle(), std::uint64_t{1} << index, 10000)) << index;
      if (in_job) {
        BOOL in_tests_job = FALSE;
        EXPECT_TRUE(IsProcessInJob(worker->handle(), launcher.job(), &in_tests_job) && in_tests_job);
      }
      if (e2e::UnderWine()) {
        const auto linux_process = e2e::LinuxProcess({"Heatspindle", "core", std::to_string(index)},
                                                     std::string("WINEPREFIX=") + prefix);
        ASSERT_TRUE(linux_process.has_value()) << index;
        linux_processes.push_back(*linux_process);
      }
    }

    ASSERT_TRUE(TerminateProcess(launcher.handle(), 1));
    const ULONGLONG deadline = GetTickCount64() + bound;
    const auto left = [&] {
      const ULONGLONG now = GetTickCount64();
      return static_cast<DWORD>(now < deadline ? deadline - now : 0);
    };
    for (const auto& worker : workers.processes()) {
      EXPECT_EQ(WaitForSingleObject(worker->handle(), left()), WAIT_OBJECT_0);
    }
    for (const std::wstring& folder : linux_processes) {
      while (!e2e::LinuxProcessEnded(folder) && left() > 0) Sleep(20);
      EXPECT_TRUE(e2e::LinuxProcessEnded(folder)) << std::string(folder.begin(), folder.end());
    }
  }
}

TEST(WindowsEndToEnd, CoresStartsOneWorkerPerEntryInOrder) {
  const std::wstring k = std::to_wstring(e2e::Processors() - 1);
  const std::wstring j = std::to_wstring(e2e::Processors() > 1 ? e2e::Processors() - 2 : 0);
  // Four entries: a duplicate, a negative one (its worker refuses it and
  // ends) and another index after it.
  Child launcher(Exe(), L"\"Heatspindle\" cores " + k + L" " + k + L" -1 " + j);
  for (int i = 0; i < 250 && launcher.Stdout().empty(); ++i) Sleep(20);
  EXPECT_EQ(launcher.Stdout(), "No valid core, exit.\r\n");  // from the worker for -1
  auto workers = e2e::WaitForChildren(launcher.pid(), 3, 10000);
  for (int i = 0; i < 250 && workers.size() != 3; ++i) workers = e2e::WaitForChildren(launcher.pid(), 3, 20);
  ASSERT_EQ(workers.size(), 3u);
  workers = e2e::InStartOrder(workers);
  std::vector<std::wstring> command_lines;
  for (const DWORD pid : workers) {
    e2e::Process process(pid);
    command_lines.push_back(e2e::CommandLineOf(process.handle()));
  }
  const std::wstring worker = L"\"Heatspindle\" core ";
  EXPECT_EQ(command_lines, (std::vector<std::wstring>{worker + k, worker + k, worker + j}));
  EXPECT_FALSE(launcher.WaitExit(0).has_value());
}

TEST(WindowsEndToEnd, WorkerIsNeverTakenFromTheCurrentDirectory) {
  e2e::TempFolder lonely;
  e2e::TempFolder planted;
  const std::wstring renamed = lonely.path() + L"\\renamed.exe";
  ASSERT_TRUE(CopyFileW(Exe().c_str(), renamed.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(Exe().c_str(), (planted.path() + L"\\Heatspindle.exe").c_str(), FALSE));
  Options options;
  options.directory = planted.path();
  Child launcher(renamed, L"\"renamed\" count 1", options);
  EXPECT_EQ(launcher.WaitExit(20000), kFailFast);
  EXPECT_TRUE(e2e::WaitForChildren(launcher.pid(), 1, 300).empty());

  wchar_t directory[MAX_PATH + 1] = {};
  GetFullPathNameW(planted.path().c_str(), MAX_PATH + 1, directory, nullptr);
  const std::wstring expected_directory = directory;
  const std::string err = launcher.Stderr();
  const std::string start =
      "An error occurred trying to start process 'Heatspindle' with working directory '";
  EXPECT_EQ(err.rfind(start, 0), 0u) << err;
  EXPECT_NE(err.find(std::string(expected_directory.begin(), expected_directory.end()) + "'. "),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.size() > 2 && err.substr(err.size() - 2) == "\r\n");
  EXPECT_EQ(launcher.Stdout(), "");
}

TEST(WindowsEndToEnd, UnwritableOutputKeepsEveryStatus) {
  e2e::TempFolder lonely;
  const std::wstring renamed = lonely.path() + L"\\renamed.exe";
  ASSERT_TRUE(CopyFileW(Exe().c_str(), renamed.c_str(), FALSE));
  const struct {
    std::wstring application;
    std::wstring arguments;
    DWORD status;
  } cases[] = {
      {Exe(), L"", 1},
      {Exe(), L"core -1", 0xFFFFFFFE},
      {Exe(), L"cores x y", 0xFFFFFFFE},
      {Exe(), L"count x", 0xFFFFFFFD},
      {Exe(), L"cores -5", 0},
      {renamed, L"count 2147483647", kFailFast},  // core-limit line, then the start failure
  };
  for (const e2e::Output output : {e2e::Output::kNone, e2e::Output::kPipeWithoutReader}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.arguments.begin(), c.arguments.end()));
      Options options;
      options.output = output;
      EXPECT_EQ(RunToEnd(c.application, L"\"Heatspindle\" " + c.arguments, options).status, c.status);
    }
  }
}

// The code page the program writes in: its console's, or the ANSI one when it
// has none (under Wine: the one of LC_ALL's culture).
UINT OutputCodePage() {
  const UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetACP();
}

// An echoed argument in a code page that cannot show it: '?' where best fit
// would print a digit, a sign or a blank; one for a character beyond 16 bits.
TEST(WindowsCodePage, EchoedArgumentsShowNoLookAlikes) {
  const std::map<UINT, std::vector<std::string>> echoes = {
      {1252, {"?", "?2", "?", "?", "?\xE9", "?"}},
      {1254, {"?", "?2", "?", "?", "?\xE9", "?"}},
      {1256, {"?", "?2", "?", "?", "\xDA\xE9", "?"}},
  };
  // The runs that set a culture name the code page it must give.
  const char* expected = std::getenv("HEATSPINDLE_TEST_CODE_PAGE");
  if (expected != nullptr) {
    ASSERT_EQ(std::to_string(OutputCodePage()), expected);
  }
  const auto echo = echoes.find(OutputCodePage());
  if (echo == echoes.end()) GTEST_SKIP() << "output code page " << OutputCodePage();
  std::string out;
  for (const std::string& text : echo->second) out += "Unknown core number \"" + text + "\", ignore it.\n";
  const auto result = RunProgram(L"cores \uFF15 \u22122 \"\u3000\" \u0663 \u0639\u00E9 \U0001F600");
  EXPECT_EQ(result.out, Crlf(out + "No valid core, exit.\n"));
  EXPECT_EQ(result.status, 0xFFFFFFFEu);
}

// Run with the user locale set to Turkish (under Wine: LC_ALL=tr_TR.UTF-8),
// whose casing maps "I" to dotless "ı": the mode words still match, and the
// program inherits the culture.
TEST(WindowsTurkish, CapitalModeWordsUnderTurkishCulture) {
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
  GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
  if (std::wstring(locale) != L"tr-TR") GTEST_SKIP() << "the user locale is not tr-TR";
  wchar_t lower[4] = {};
  LCMapStringEx(locale, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, L"I", 1, lower, 4, nullptr, nullptr, 0);
  EXPECT_EQ(std::wstring(lower), L"\u0131");

  EXPECT_EQ(RunProgram(L"COUNT 0").status, 0u);
  EXPECT_EQ(RunProgram(L"CORES -1").out, Crlf("No valid core, exit.\n"));
  EXPECT_EQ(RunProgram(L"CORE x").status, 0xFFFFFFFEu);
  EXPECT_EQ(RunProgram(L"Count ALL 1").status, 1u);
}

}  // namespace

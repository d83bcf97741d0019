// End-to-end tests of the Windows soak (under Wine on Linux): the real
// heatspindle-soak runs the real Heatspindle beside it; a worker ended from
// outside fails the soak.

#include <gtest/gtest.h>
#include <windows.h>
// Needs windows.h first.
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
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

// How many processes have run in the child's job: the soak alone is 1.
std::optional<ULONGLONG> ProcessesStarted(const e2e::Child& child) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(child.job(), JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr))
    return std::nullopt;
  return accounting.TotalProcesses;
}

std::string ReadText(const std::wstring& path) {
  std::ifstream file{std::filesystem::path(path), std::ios::binary};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteText(const std::wstring& path, const std::string& text) {
  std::ofstream{std::filesystem::path(path), std::ios::binary} << text;
}

std::string Utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

// A soak that the thresholds cannot fail, so that only its outputs and its
// workers' ends decide: other work on the machine cannot sink it.
std::wstring QuietSoak(const std::wstring& options, const std::wstring& duration) {
  return L"\"heatspindle-soak\" --interval 250ms --min-busy 0 --max-drop 100 " + options + L" " + duration +
         L" cores " + std::to_wstring(e2e::Processors() - 1);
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

// Sets the SSE rounding of every thread of process `pid` to round upward
// from outside, as a faulty core's control state would be: each thread is
// suspended, its floating-point context read, MXCSR's rounding field (bits
// 13-14) set to 10, written back and read again, and resumed. The MXCSR
// read back, of the last thread; nothing where a call failed.
std::optional<DWORD> RoundUpward(DWORD pid) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<DWORD> read_back;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE,
                                     entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_FLOATING_POINT;
      if (GetThreadContext(thread, &context)) {
        context.MxCsr = (context.MxCsr & ~0x6000U) | 0x4000U;
        context.FltSave.MxCsr = context.MxCsr;
        CONTEXT again{};
        again.ContextFlags = CONTEXT_FLOATING_POINT;
        if (SetThreadContext(thread, &context) && GetThreadContext(thread, &again)) read_back = again.MxCsr;
      }
      ResumeThread(thread);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return read_back;
}

// A worker made to round upward from outside computes otherwise than the
// known answer: its CPU fails by computed.
TEST(WindowsSoak, AWorkerThatRoundsUpwardFailsByComputed) {
  const std::wstring k = std::to_wstring(e2e::Processors() - 1);
  const DWORD bound = e2e::UnderWine() ? 60000 : 20000;
  e2e::Child soak(Soak(), QuietSoak(L"", L"4s"));
  const auto launcher = ChildrenWhileRunning(soak, soak.pid(), bound);
  ASSERT_EQ(launcher.size(), 1u) << soak.Stdout() << soak.Stderr();
  const auto workers = ChildrenWhileRunning(soak, launcher[0], bound);
  ASSERT_EQ(workers.size(), 1u) << soak.Stdout() << soak.Stderr();
  const e2e::Process worker(workers[0]);
  ASSERT_TRUE(e2e::WaitForMask(worker.handle(), std::uint64_t{1} << std::stoi(k), bound));
  Sleep(1000);
  const std::optional<DWORD> mxcsr = RoundUpward(workers[0]);
  ASSERT_TRUE(mxcsr);
  EXPECT_EQ(*mxcsr & 0x6000U, 0x4000U) << std::hex << *mxcsr;
  const auto status = soak.WaitExit(bound);
  const std::string out = soak.Stdout();
  EXPECT_EQ(status, 1u) << out << soak.Stderr();
  const std::size_t reason = out.find("computed a wrong result");
  ASSERT_NE(reason, std::string::npos) << out;
  // The reason line, for the log.
  const std::size_t line = out.rfind('\n', reason) + 1;
  std::printf("%s\n", out.substr(line, out.find('\n', reason) - line).c_str());
}

// Machine checks come from WHEA's event log, which Wine does not keep: the
// rule is not judged there, and says why. (On Windows the rule is judged;
// its decoding and APIC IDs are the unit suite's, on recorded events.)
TEST(WindowsSoak, MachineChecksAreNotJudgedWithoutTheirLog) {
  if (!e2e::UnderWine()) GTEST_SKIP() << "Windows keeps a WHEA event log: the rule is judged there";
  const auto result = e2e::RunToEnd(Soak(), QuietSoak(L"", L"2s"));
  EXPECT_EQ(result.status, 0u) << result.out << result.err;
  EXPECT_NE(result.out.find("machine-check: no WHEA event log under Wine"), std::string::npos) << result.out;
}

// A program named without its extension is started as Windows would start
// it by that name: as the .exe.
TEST(WindowsSoak, AProgramNamedWithoutItsExtensionIsFound) {
  std::wstring program = Soak();
  program = program.substr(0, program.find_last_of(L'\\') + 1) + L"Heatspindle";
  ASSERT_EQ(GetFileAttributesW(program.c_str()), INVALID_FILE_ATTRIBUTES);
  e2e::Child soak(Soak(), QuietSoak(L"--program \"" + program + L"\"", L"1s"));
  EXPECT_EQ(soak.WaitExit(60000), 0u) << soak.Stderr() << soak.Stdout();
  EXPECT_NE(soak.Stdout().find("Verdict: PASS"), std::string::npos) << soak.Stdout();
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

// One file under two spellings is one file: Windows' case folding (also
// beyond ASCII), its long form and its 8.3 names, for a file that is there
// and for one that is not yet. Each pair is a usage error (2) before
// anything starts, and leaves the file as it was.
TEST(WindowsSoakOutputs, OneFileUnderTwoSpellingsIsAUsageError) {
  const e2e::TempFolder folder;
  const std::wstring dir = folder.path();
  WriteText(dir + L"\\r\u00e9sum\u00e9.json", "earlier");
  WriteText(dir + L"\\a long report name.json", "earlier");
  std::filesystem::create_directory(std::filesystem::path(dir + L"\\a long folder name"));
  wchar_t short_file[MAX_PATH + 1] = {};
  wchar_t short_folder[MAX_PATH + 1] = {};
  ASSERT_GT(GetShortPathNameW((dir + L"\\a long report name.json").c_str(), short_file, MAX_PATH + 1), 0u);
  ASSERT_GT(GetShortPathNameW((dir + L"\\a long folder name").c_str(), short_folder, MAX_PATH + 1), 0u);
  ASSERT_NE(std::wstring(short_file), dir + L"\\a long report name.json") << "no 8.3 name";
  const struct {
    const char* what;
    std::wstring first, second;
  } cases[] = {
      {"an existing file in another case", dir + L"\\r\u00e9sum\u00e9.json",
       dir + L"\\R\u00c9SUM\u00c9.JSON"},
      {"an existing file in its long form", dir + L"\\r\u00e9sum\u00e9.json",
       L"\\\\?\\" + dir + L"\\r\u00e9sum\u00e9.json"},
      {"an existing file by its 8.3 name", dir + L"\\a long report name.json", short_file},
      {"a new file in another case", dir + L"\\nouveau-\u00e9.json", dir + L"\\NOUVEAU-\u00c9.JSON"},
      {"a new file in its long form", L"\\\\?\\" + dir + L"\\new.json", dir + L"\\new.json"},
      {"a new file in a folder by its 8.3 name", dir + L"\\a long folder name\\x.json",
       std::wstring(short_folder) + L"\\X.json"},
      {"a new file with a trailing dot", dir + L"\\new.json.", dir + L"\\new.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Child soak(Soak(), QuietSoak(L"--report \"" + c.first + L"\" --csv \"" + c.second + L"\"", L"2s"));
    const auto status = soak.WaitExit(60000);
    const std::string err = soak.Stderr();
    EXPECT_EQ(status, 2u) << err << soak.Stdout();
    EXPECT_NE(err.find("name one file"), std::string::npos) << err;
    EXPECT_EQ(ProcessesStarted(soak), 1u) << "the load was started";
    EXPECT_EQ(ReadText(dir + L"\\r\u00e9sum\u00e9.json"), "earlier");
    EXPECT_EQ(ReadText(dir + L"\\a long report name.json"), "earlier");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir + L"\\new.json")));
  }
  // Two files are two: the soak runs and writes both, one through its long form.
  e2e::Child soak(Soak(), QuietSoak(L"--report \"\\\\?\\" + dir + L"\\r\u00e9sum\u00e9.json\" --csv \"" +
                                        dir + L"\\r\u00e9sum\u00e9.csv\"",
                                    L"1s"));
  EXPECT_EQ(soak.WaitExit(60000), 0u) << soak.Stderr() << soak.Stdout();
  EXPECT_NE(ReadText(dir + L"\\r\u00e9sum\u00e9.json").find("\"verdict\""), std::string::npos);
  EXPECT_FALSE(ReadText(dir + L"\\r\u00e9sum\u00e9.csv").empty());
}

// A folder that takes no new file is found at the start, as the soak checks
// its outputs: a usage error (2) with nothing started, not an output failure
// (5) at the end. Under Wine its root's /sys (Z:\sys), which refuses every
// new file even to root; on Windows a folder whose DACL denies adding one.
TEST(WindowsSoakOutputs, AnUnwritableFolderIsAUsageErrorBeforeAnythingStarts) {
  const e2e::TempFolder folder;
  std::wstring target = L"Z:\\sys\\soak-report.json";
  if (!e2e::UnderWine()) {
    const std::wstring closed = folder.path() + L"\\closed";
    std::filesystem::create_directory(std::filesystem::path(closed));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Everyone: denied adding a file, allowed all else.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(D;;0x2;;;WD)(A;OICI;FA;;;WD)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    const BOOL set = SetFileSecurityW(closed.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set);
    target = closed + L"\\soak-report.json";
  }
  ASSERT_NE(GetFileAttributesW(target.substr(0, target.rfind(L'\\')).c_str()), INVALID_FILE_ATTRIBUTES);
  e2e::Child soak(Soak(), QuietSoak(L"--report \"" + target + L"\"", L"2s"));
  const auto status = soak.WaitExit(60000);
  const std::string err = soak.Stderr();
  EXPECT_EQ(status, 2u) << err << soak.Stdout();
  EXPECT_NE(err.find("cannot write --report"), std::string::npos) << err;
  EXPECT_EQ(ProcessesStarted(soak), 1u) << "the load was started";
}

// A report that another process holds open when the soak ends (a reader, an
// indexer, an antivirus scan): the soak waits for it briefly; held
// throughout, the old report stays whole and the new one is kept beside it,
// named on stderr (5); let go of within the wait, the new one takes its place.
TEST(WindowsSoakOutputs, AReportHeldOpenIsKeptBesideIt) {
  const e2e::TempFolder folder;
  const std::wstring report = folder.path() + L"\\r.json";
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go of within the wait" : "held throughout");
    WriteText(report, "earlier");
    const HANDLE held = CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    e2e::Child soak(Soak(), QuietSoak(L"--report \"" + report + L"\"", L"1s"));
    const std::wstring temporary = folder.path() + L"\\.r.json.tmp-" + std::to_wstring(soak.pid());
    if (let_go) {
      const ULONGLONG deadline = GetTickCount64() + 60000;
      while (GetFileAttributesW(temporary.c_str()) == INVALID_FILE_ATTRIBUTES &&
             GetTickCount64() < deadline && !soak.WaitExit(0))
        Sleep(10);
      Sleep(300);
      CloseHandle(held);
    }
    const auto status = soak.WaitExit(60000);
    if (!let_go) CloseHandle(held);
    const std::string err = soak.Stderr();
    if (let_go) {
      EXPECT_EQ(status, 0u) << err;
      EXPECT_NE(ReadText(report).find("\"verdict\""), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(temporary)));
    } else {
      EXPECT_EQ(status, 5u) << err;
      EXPECT_EQ(ReadText(report), "earlier");
      EXPECT_NE(ReadText(temporary).find("\"verdict\""), std::string::npos);
      EXPECT_NE(err.find("written to \"" + Utf8(temporary) + "\" instead"), std::string::npos) << err;
    }
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(temporary), ignored);
  }
}

}  // namespace

// End-to-end tests of the Windows soak (under Wine on Linux): the real
// heatspindle-soak runs the real Heatspindle beside it; a worker ended from
// outside fails the soak.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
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
                    L"\"heatspindle-soak\" --interval 250ms --min-busy 50 --max-drop 50 4s cores " + k);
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

}  // namespace

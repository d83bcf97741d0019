#include "platform/posix/disturbance_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/watch_rules.h"
#include "unit/posix/fake_root.h"

namespace {

using namespace platform::posix;

// Recorded texts of this machine's kernel (6.18) and of a Debian 12 guest's (6.1).
TEST(DisturbanceRules, ThrottledTimeOfCgroupV1AndV2) {
  struct Case {
    const char* name;
    std::string cpu_stat;
    std::optional<std::uint64_t> ns;
  };
  const std::vector<Case> cases = {
      {"v1", "nr_periods 120\nnr_throttled 90\nthrottled_time 4512345678\nnr_bursts 0\nburst_time 0\n",
       4512345678},
      {"v2",
       "usage_usec 8000\nuser_usec 7000\nsystem_usec 1000\nnr_periods 12\nnr_throttled 9\n"
       "throttled_usec 451234\nnr_bursts 0\nburst_usec 0\n",
       451234000},
      {"v2 without the cpu controller", "usage_usec 8000\nuser_usec 7000\nsystem_usec 1000\n", std::nullopt},
      {"not a number", "throttled_time lots\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrottledNanoseconds(c.cpu_stat), c.ns);
  }
}

TEST(DisturbanceRules, SchedstatsWait) {
  EXPECT_EQ(RunNanoseconds("2000 350 17\n"), 2000U);
  EXPECT_EQ(WaitNanoseconds("2000 350 17\n"), 350U);
  EXPECT_EQ(WaitNanoseconds("2000"), std::nullopt);
}

TEST(DisturbanceRules, AThreadsProcessorAndTime) {
  // A command with blanks and ')' in it; utime 150, stime 50 ticks, last on CPU 7.
  const std::string stat =
      "1234 (a b) c) R 1 1234 1234 0 -1 4194304 100 0 0 0 150 50 0 0 20 0 1 0 500 1000 100 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 7 0 0 0 0 0\n";
  const auto read = ThreadStatOf(stat, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->processor, 7);
  EXPECT_DOUBLE_EQ(read->cpu_seconds, 2.0);
  EXPECT_EQ(read->command, "a b) c");
  EXPECT_FALSE(ThreadStatOf("1234 (x) R 1\n", 100));
}

class TasksOnCpu : public fake_root::FakeRoot {
 protected:
  void Thread(int process, int thread, const std::string& command, int cpu, int ticks) {
    const std::string stat =
        std::to_string(thread) + " (" + command + ") R 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) +
        " 0 0 0 20 0 1 0 5 100 10 1 1 1 0 0 0 0 0 0 0 0 0 0 17 " + std::to_string(cpu) + " 0 0 0 0 0\n";
    Write("proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/stat", stat);
    if (process == thread) Write("proc/" + std::to_string(process) + "/stat", stat);
  }
};

TEST_F(TasksOnCpu, TheProcessesLastRunThereButTheSoaks) {
  Thread(10, 10, "sh", 3, 100);
  Thread(10, 11, "sh", 3, 50);  // its second thread, also there
  Thread(20, 20, "yes", 2, 500);
  Thread(30, 30, "worker", 3, 900);
  const auto tasks =
      TasksOnCpuAt(Root(), 3, {30}, 100, [](std::uint32_t uid) { return "u" + std::to_string(uid); });
  ASSERT_EQ(tasks.size(), 1U);
  EXPECT_EQ(tasks[0].process, 10);
  EXPECT_EQ(tasks[0].command, "sh");
  EXPECT_DOUBLE_EQ(tasks[0].cpu_seconds, 1.5);
  EXPECT_EQ(tasks[0].user, "u" + std::to_string(getuid()));
}

}  // namespace

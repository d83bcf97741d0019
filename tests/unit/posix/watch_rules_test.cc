#include "platform/posix/watch_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "unit/posix/watch_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::posix;
using namespace std::string_literals;
using watch_test::WatchFixture;

TEST(ProcessorTimesFromStat, ColumnsThroughStealMakeTheTotal) {
  struct Case {
    const char* name;
    std::string stat;
    // In ticks, while the results are in seconds: the full row adds up to 100+20+30+400+5+6+7+8 =
    // 576.
    double total, idle;
    std::optional<double> iowait, steal;
  };
  const std::vector<Case> cases = {
      // guest (7) and guest_nice (11) are inside user and nice: not counted again.
      {"all ten columns", "cpu0 100 20 30 400 5 6 7 8 70 11\n", 576, 400, 5, 8},
      {"no guest columns", "cpu0 100 20 30 400 5 6 7 8\n", 576, 400, 5, 8},
      {"no steal", "cpu0 100 20 30 400 5 6 7\n", 568, 400, 5, std::nullopt},
      {"no iowait", "cpu0 100 20 30 400\n", 550, 400, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Half a tick's worth per tick: 50 ticks per second.
    const auto times = ProcessorTimesFromStat("cpu  1 2 3 4 5 6 7 8 9 10\n" + c.stat + "intr 5 6\n", 50);
    // One entry, for cpu0: the sum line that starts with a bare "cpu" and the intr line are not
    // processors.
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].cpu, 0);
    // 576 ticks at 50 per second are 11.52 s, and 400 idle ticks are 8 s.
    EXPECT_DOUBLE_EQ(times[0].total_s, c.total / 50);
    EXPECT_DOUBLE_EQ(times[0].idle_s, c.idle / 50);
    // A column the line does not have stays empty, so it can be told from a column that holds 0.
    EXPECT_EQ(times[0].iowait_s, c.iowait ? std::optional(*c.iowait / 50) : std::nullopt);
    EXPECT_EQ(times[0].steal_s, c.steal ? std::optional(*c.steal / 50) : std::nullopt);
  }
}

TEST(ProcessorTimesFromStat, AscendingWithGapsAndBrokenLinesLeftOut) {
  // Dropped are cpu2 for a column that is no number, cpux for its name and cpu4 for having two
  // columns where idle is the fourth. The others come back sorted, although cpu3 is listed first.
  const auto times = ProcessorTimesFromStat(
      "cpu 9 9 9 9\ncpu3 1 0 0 1 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0\ncpu2 1 x 0 1\ncpux 1 1 1 1\ncpu4 1 1\n", 100);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].cpu, 1);
  EXPECT_EQ(times[1].cpu, 3);
}

TEST(EndText, SignalOrExitStatus) {
  // The argument is a wait status: the low seven bits hold the signal and the next byte up holds
  // the exit code, so 256 is 1 << 8, exit status 1.
  EXPECT_EQ(EndText(9), "killed by signal 9");
  EXPECT_EQ(EndText(256), "exit status 1");
  EXPECT_EQ(EndText(0), "exit status 0");
}

// The stop signals a service manager, a terminal or an operator sends; not a
// kill, a crash or an exit of any status.
TEST(EndedByStopSignal, TermIntHupAlone) {
  struct Case {
    std::int64_t wait_status;
    bool stop;
  };
  const Case cases[] = {{15, true}, {2, true},          {1, true},    {15 | 0x80, true}, {9, false},
                        {6, false}, {11 | 0x80, false}, {256, false}, {15 << 8, false},  {0, false}};
  for (const Case& c : cases) EXPECT_EQ(EndedByStopSignal(c.wait_status), c.stop) << c.wait_status;
}

TEST(IndexFromCommandLine, LastTwoArgumentsAlone) {
  // Arguments end in NUL, and the s suffix keeps those NULs in the string. An octal escape takes
  // at most three digits, so \0003 is a NUL followed by "3", and \00012 a NUL followed by "12". An
  // emulator puts its own arguments in front, so "core" and the index are looked for at the end.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"Heatspindle\0core\0003\0"s, 3},
      {"/usr/bin/qemu-aarch64\0/path/Heatspindle\0core\0003\0"s, 3},
      {"/usr/bin/qemu-aarch64\0-L\0/usr/aarch64-linux-gnu\0/path/Heatspindle\0core\00012\0"s, 12},
      {"Heatspindle\0cores\0003\0"s, std::nullopt},
      {"Heatspindle\0core\0-1\0"s, std::nullopt},
      {"Heatspindle\0core\0\0"s, std::nullopt},
      {"core\0003\0"s, std::nullopt},  // no program name: not a command line of the program
      {"Heatspindle\0core\0003\0extra\0"s, std::nullopt},
      {""s, std::nullopt},  // a zombie's
  };
  for (const auto& [cmdline, index] : cases) EXPECT_EQ(IndexFromCommandLine(cmdline), index) << cmdline;
}

// stat's fields after the command name: state (3) .. exit_code (52).
std::string StatTail(char state, int utime, int stime, int exit_code) {
  std::string tail = " ";
  tail += state;
  // Numbered as in the proc manual, where the process ID is field 1 and the name field 2. Field 4,
  // the parent, is 1, and the fields without a role here are 0.
  for (int field = 4; field <= 52; ++field) {
    const int value = field == 14   ? utime
                      : field == 15 ? stime
                      : field == 52 ? exit_code
                      : field == 4  ? 1
                                    : 0;
    tail += " " + std::to_string(value);
  }
  return tail + "\n";
}

TEST(MigrationsFromSched, CountOfItsLine) {
  // /proc/self/sched of `cat` on Linux 6.18, cut short.
  const std::string linux_6_18 =
      "cat (12674, #threads: 1)\n"
      "-------------------------------------------------------------------\n"
      "se.exec_start                                :        290255.095427\n"
      "se.vruntime                                  :            11.751832\n"
      "se.sum_exec_runtime                          :             0.000000\n"
      "se.nr_migrations                             :                   17\n"
      "nr_switches                                  :                    0\n"
      "nr_voluntary_switches                        :                    0\n"
      "policy                                       :                    0\n"
      "current_node=0, numa_group_id=0\n"
      "numa_faults node=0 task_private=0 task_shared=0 group_private=0 group_shared=0\n";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> migrations;
  };
  const Case cases[] = {
      {linux_6_18, 17},
      {"sh (1, #threads: 1)\n----\nnr_migrations : 4\n", 4},  // older kernels' name
      {"se.nr_migrations_cold : 3\nse.statistics.nr_migrations : 9\n", std::nullopt},
      {"se.nr_migrations : many\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MigrationsFromSched(c.text), c.migrations) << c.text;
}

TEST_F(WatchFixture, ProcessStateTimeAndIndex) {
  struct Case {
    const char* name;
    std::string comm;
    char state;
    int exit_code;
    std::optional<std::string> schedstat;
    bool running;
    std::optional<std::string> end;
    double cpu_seconds;
    bool stop_signal = false;
  };
  const std::vector<Case> cases = {
      {"running, schedstat", "Heatspindle", 'R', 0, "2500000000 17 3\n", true, std::nullopt, 2.5},
      {"sleeping, ticks alone", "Heatspindle", 'S', 0, std::nullopt, true, std::nullopt, 3.0},
      // The command name holds ") (" and blanks: a reader that starts at the
      // first ')' finds "(" as the state and every field after it shifted.
      {"odd command name", "a) (R 1 2 3", 'R', 0, std::nullopt, true, std::nullopt, 3.0},
      {"killed zombie", "Heatspindle", 'Z', 9, "1000000000 1 1\n", false, "killed by signal 9", 1.0},
      {"stopped zombie", "Heatspindle", 'Z', 15, "1000000000 1 1\n", false, "killed by signal 15", 1.0, true},
      {"exited zombie", "x) Z (y", 'Z', 256, std::nullopt, false, "exit status 1", 3.0},
      {"dead", "Heatspindle", 'X', 0, std::nullopt, false, "exit status 0", 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "proc");
    Write("proc/42/stat", "42 (" + c.comm + ")" + StatTail(c.state, 200, 100, c.exit_code));
    if (c.schedstat) Write("proc/42/schedstat", *c.schedstat);
    Write("proc/42/cmdline", c.running ? "Heatspindle\0core\0003\0"s : ""s);
    const auto reading = ReadProcessAt(Root(), 42, 100);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->id, 42);
    EXPECT_EQ(reading->running, c.running);
    EXPECT_EQ(reading->end, c.end);
    EXPECT_EQ(reading->stop_signal, c.stop_signal);
    EXPECT_DOUBLE_EQ(reading->cpu_seconds, c.cpu_seconds);
    EXPECT_EQ(reading->index, c.running ? std::optional(3) : std::nullopt);
  }
  EXPECT_EQ(ReadProcessAt(Root(), 43, 100), std::nullopt);
}

TEST_F(WatchFixture, ChildrenOfEveryThreadOrByParent) {
  // Each thread lists its own children, so the files of tasks 10 and 13 are joined and the result
  // is sorted.
  Write("proc/10/task/10/children", "12 11 ");
  Write("proc/10/task/13/children", "14");
  EXPECT_EQ(ChildrenAt(Root(), 10), (std::vector<std::int64_t>{11, 12, 14}));
  EXPECT_EQ(ChildrenAt(Root(), 99), std::vector<std::int64_t>{});

  // No children files: the parents in stat (field 4), after the last ')'.
  fs::remove_all(root_ / "proc");
  Write("proc/10/stat", "10 (launcher) S 1 0\n");
  // The name is "w) 10 (x", so the text after the first ')' would give wrong fields. The real
  // parent follows the last one: 10 here, and 7 for process 22.
  Write("proc/21/stat", "21 (w) 10 (x) R 10 0\n");
  Write("proc/22/stat", "22 (w) 7 (x) R 7 0\n");
  // A zombie still counts as a child, since it keeps its stat until its parent waits for it.
  Write("proc/23/stat", "23 (Heatspindle) Z 10 0\n");
  EXPECT_EQ(ChildrenAt(Root(), 10), (std::vector<std::int64_t>{21, 23}));
}

}  // namespace

#include "platform/posix/watch_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/support.h"
#include "unit/posix/fake_root.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::posix;
using namespace std::string_literals;

// The /proc and /sys files of a watch, written into the fake root.
class WatchFixture : public fake_root::FakeRoot {
 protected:
  void Topology(int cpu, int package, int core) {
    const std::string folder = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    Write(folder + "physical_package_id", std::to_string(package) + "\n");
    Write(folder + "core_id", std::to_string(core) + "\n");
  }
  void Sensor(const std::string& hwmon, int number, const std::string& label,
              const std::string& millidegrees) {
    const std::string folder = "sys/class/hwmon/" + hwmon + "/temp" + std::to_string(number);
    if (!label.empty()) Write(folder + "_label", label + "\n");
    Write(folder + "_input", millidegrees + "\n");
  }
  void Zone(int number, const std::string& type, const std::string& millidegrees) {
    const std::string folder = "sys/class/thermal/thermal_zone" + std::to_string(number) + "/";
    Write(folder + "type", type + "\n");
    Write(folder + "temp", millidegrees + "\n");
  }
};

TEST(ProcessorTimesFromStat, ColumnsThroughStealMakeTheTotal) {
  struct Case {
    const char* name;
    std::string stat;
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
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].cpu, 0);
    EXPECT_DOUBLE_EQ(times[0].total_s, c.total / 50);
    EXPECT_DOUBLE_EQ(times[0].idle_s, c.idle / 50);
    EXPECT_EQ(times[0].iowait_s, c.iowait ? std::optional(*c.iowait / 50) : std::nullopt);
    EXPECT_EQ(times[0].steal_s, c.steal ? std::optional(*c.steal / 50) : std::nullopt);
  }
}

TEST(ProcessorTimesFromStat, AscendingWithGapsAndBrokenLinesLeftOut) {
  const auto times = ProcessorTimesFromStat(
      "cpu 9 9 9 9\ncpu3 1 0 0 1 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0\ncpu2 1 x 0 1\ncpux 1 1 1 1\ncpu4 1 1\n", 100);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].cpu, 1);
  EXPECT_EQ(times[1].cpu, 3);
}

TEST(EndText, SignalOrExitStatus) {
  EXPECT_EQ(EndText(9), "killed by signal 9");
  EXPECT_EQ(EndText(256), "exit status 1");
  EXPECT_EQ(EndText(0), "exit status 0");
}

TEST(IndexFromCommandLine, LastTwoArgumentsAlone) {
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
  };
  const std::vector<Case> cases = {
      {"running, schedstat", "Heatspindle", 'R', 0, "2500000000 17 3\n", true, std::nullopt, 2.5},
      {"sleeping, ticks alone", "Heatspindle", 'S', 0, std::nullopt, true, std::nullopt, 3.0},
      // The command name holds ") (" and blanks: a reader that starts at the
      // first ')' finds "(" as the state and every field after it shifted.
      {"odd command name", "a) (R 1 2 3", 'R', 0, std::nullopt, true, std::nullopt, 3.0},
      {"killed zombie", "Heatspindle", 'Z', 9, "1000000000 1 1\n", false, "killed by signal 9", 1.0},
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
    EXPECT_DOUBLE_EQ(reading->cpu_seconds, c.cpu_seconds);
    EXPECT_EQ(reading->index, c.running ? std::optional(3) : std::nullopt);
  }
  EXPECT_EQ(ReadProcessAt(Root(), 43, 100), std::nullopt);
}

TEST_F(WatchFixture, ChildrenOfEveryThreadOrByParent) {
  Write("proc/10/task/10/children", "12 11 ");
  Write("proc/10/task/13/children", "14");
  EXPECT_EQ(ChildrenAt(Root(), 10), (std::vector<std::int64_t>{11, 12, 14}));
  EXPECT_EQ(ChildrenAt(Root(), 99), std::vector<std::int64_t>{});

  // No children files: the parents in stat (field 4), after the last ')'.
  fs::remove_all(root_ / "proc");
  Write("proc/10/stat", "10 (launcher) S 1 0\n");
  Write("proc/21/stat", "21 (w) 10 (x) R 10 0\n");
  Write("proc/22/stat", "22 (w) 7 (x) R 7 0\n");
  Write("proc/23/stat", "23 (Heatspindle) Z 10 0\n");
  EXPECT_EQ(ChildrenAt(Root(), 10), (std::vector<std::int64_t>{21, 23}));
}

TEST_F(WatchFixture, CoretempCoresByTopologyAndPackages) {
  // Two packages of two cores, two threads each: CPUs 0-3 in package 0 and 4-7 in package 1.
  for (int cpu = 0; cpu < 8; ++cpu) Topology(cpu, cpu / 4, (cpu / 2) % 2);
  Write("sys/class/hwmon/hwmon0/name", "acpitz\n");  // not a CPU chip
  Sensor("hwmon0", 1, "", "99000");
  Write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  Sensor("hwmon1", 1, "Package id 0", "50000");
  Sensor("hwmon1", 2, "Core 0", "61000");
  Sensor("hwmon1", 3, "Core 1", "45000");
  Write("sys/class/hwmon/hwmon10/name", "coretemp\n");
  Sensor("hwmon10", 1, "Package id 1", "70000");
  Sensor("hwmon10", 2, "Core 0", "65000");
  Sensor("hwmon10", 3, "Core 1", "72500");
  Write("sys/class/hwmon/hwmon2/name", "nvme\n");
  Sensor("hwmon2", 1, "Composite", "80000");

  const auto readings = ReadSensorsAt(Root(), {3, 0, 5, 6});
  ASSERT_EQ(readings.cpus.size(), 4u);
  const std::vector<std::pair<double, std::string>> expected = {{50, "coretemp Package id 0"},
                                                                {61, "coretemp Core 0"},
                                                                {70, "coretemp Package id 1"},
                                                                {72.5, "coretemp Core 1"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readings.cpus[i].temperature_c, expected[i].first);
    EXPECT_EQ(readings.cpus[i].temperature_from, expected[i].second);
  }
  EXPECT_EQ(readings.cpus[0].cpu, 3);
  EXPECT_EQ(readings.hottest_c, 72.5);
  EXPECT_EQ(readings.hottest_from, "coretemp Core 1");
  EXPECT_EQ(readings.temperature_reason, std::nullopt);
}

TEST_F(WatchFixture, WholeChipSensorsAndZonesCoverEveryCpu) {
  struct Case {
    const char* name;
    std::string chip;
    std::vector<std::pair<std::string, std::string>> sensors;  // label, millidegrees
    std::vector<std::pair<std::string, std::string>> zones;    // type, millidegrees
    std::optional<double> celsius;
    std::optional<std::string> from;
  };
  const std::vector<Case> cases = {
      {"k10temp", "k10temp", {{"Tctl", "58125"}, {"Tccd1", "61000"}}, {}, 61, "k10temp Tccd1"},
      {"Arm", "cpu_thermal", {{"", "47200"}}, {}, 47.2, "cpu_thermal temp1"},
      {"zones",
       "",
       {},
       {{"iwlwifi_1", "90000"}, {"x86_pkg_temp", "64000"}, {"acpitz", "30000"}},
       64,
       "thermal_zone1 x86_pkg_temp"},
      {"zone hotter than the chip",
       "k10temp",
       {{"Tdie", "50000"}},
       {{"cpu-thermal", "52000"}},
       52,
       "thermal_zone0 cpu-thermal"},
      // Garbage, a folder where a file should be, a missing input: no reading.
      {"unreadable sensors",
       "k10temp",
       {{"Tctl", "hot"}, {"Tdie", ""}},
       {{"x86_pkg_temp", "n/a"}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "sys");
    if (!c.chip.empty()) Write("sys/class/hwmon/hwmon3/name", c.chip + "\n");
    for (std::size_t i = 0; i < c.sensors.size(); ++i) {
      Sensor("hwmon3", static_cast<int>(i + 1), c.sensors[i].first, c.sensors[i].second);
    }
    fs::create_directories(root_ / "sys/class/hwmon/hwmon3/temp9_input");
    for (std::size_t i = 0; i < c.zones.size(); ++i) {
      Zone(static_cast<int>(i), c.zones[i].first, c.zones[i].second);
    }
    const auto readings = ReadSensorsAt(Root(), {0, 1});
    for (const auto& cpu : readings.cpus) {
      EXPECT_EQ(cpu.temperature_c, c.celsius);
      EXPECT_EQ(cpu.temperature_from, c.from);
    }
    EXPECT_EQ(readings.hottest_c, c.celsius);
    EXPECT_EQ(readings.temperature_reason.has_value(), !c.celsius.has_value());
  }
}

TEST_F(WatchFixture, FrequencyAndThrottleCountsPerCpu) {
  const std::string cpu0 = "sys/devices/system/cpu/cpu0/";
  const std::string cpu1 = "sys/devices/system/cpu/cpu1/";
  Write(cpu0 + "cpufreq/scaling_cur_freq", "2400000\n");
  Write(cpu1 + "cpufreq/scaling_cur_freq", "garbage\n");
  Write(cpu0 + "thermal_throttle/core_throttle_count", "3\n");
  Write(cpu0 + "thermal_throttle/package_throttle_count", "4\n");
  Write(cpu1 + "thermal_throttle/package_throttle_count", "5\n");

  auto readings = ReadSensorsAt(Root(), {0, 1, 2});
  EXPECT_EQ(readings.cpus[0].frequency_mhz, 2400);
  EXPECT_EQ(readings.cpus[1].frequency_mhz, std::nullopt);
  EXPECT_EQ(readings.cpus[0].throttle_count, 7u);
  EXPECT_EQ(readings.cpus[1].throttle_count, 5u);
  EXPECT_EQ(readings.cpus[2].throttle_count, std::nullopt);
  EXPECT_EQ(readings.frequency_reason, std::nullopt);
  EXPECT_EQ(readings.throttle_reason, std::nullopt);

  // The counters rise between two readings; each reading sees them as they are.
  Write(cpu0 + "thermal_throttle/core_throttle_count", "13\n");
  Write(cpu1 + "thermal_throttle/package_throttle_count", "6\n");
  readings = ReadSensorsAt(Root(), {0, 1, 2});
  EXPECT_EQ(readings.cpus[0].throttle_count, 17u);
  EXPECT_EQ(readings.cpus[1].throttle_count, 6u);
}

TEST_F(WatchFixture, SourcesAreFoundOnceAndReadAgainEachTime) {
  // Two CPUs of one cpufreq policy, linked to it as sysfs does: one file.
  Write("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1800000\n");
  for (const char* cpu : {"cpu0", "cpu1"}) {
    fs::create_directories(root_ / "sys/devices/system/cpu" / cpu);
    fs::create_directory_symlink("../cpufreq/policy0", root_ / "sys/devices/system/cpu" / cpu / "cpufreq");
  }
  Zone(0, "x86_pkg_temp", "40000");
  const SensorSources sources = FindSensorSourcesAt(Root(), {0, 1});
  ASSERT_EQ(sources.files.size(), 2u);
  EXPECT_EQ(sources.cpus[0].frequency, sources.cpus[1].frequency);
  const auto read = [&](std::size_t i) { return ReadWholeFile(sources.files[i]); };

  // A value that changes is read as it is now; a sensor that appears later is not seen.
  Write("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "800000\n");
  Write("sys/class/thermal/thermal_zone0/temp", "45000\n");
  Zone(1, "x86_pkg_temp", "90000");
  const platform::SensorReadings readings = ReadSensorSources(sources, read);
  EXPECT_EQ(readings.cpus[1].frequency_mhz, 800);
  EXPECT_EQ(readings.hottest_c, 45);
  EXPECT_EQ(readings.cpus[1].cpu, 1);

  // A file that has gone reads as no reading.
  fs::remove(root_ / "sys/class/thermal/thermal_zone0/temp");
  EXPECT_EQ(ReadSensorSources(sources, read).hottest_c, std::nullopt);
}

TEST_F(WatchFixture, NoSensorsAtAllGiveReasons) {
  Topology(0, 0, 0);
  const auto readings = ReadSensorsAt(Root(), {0, 1});
  ASSERT_EQ(readings.cpus.size(), 2u);
  for (const auto& cpu : readings.cpus) {
    EXPECT_EQ(cpu.temperature_c, std::nullopt);
    EXPECT_EQ(cpu.temperature_from, std::nullopt);
    EXPECT_EQ(cpu.frequency_mhz, std::nullopt);
    EXPECT_EQ(cpu.throttle_count, std::nullopt);
  }
  EXPECT_EQ(readings.hottest_c, std::nullopt);
  EXPECT_EQ(readings.temperature_reason, "no hwmon or thermal zone temperature sensor found");
  EXPECT_EQ(readings.frequency_reason, "no cpufreq on this machine (common in VMs)");
  EXPECT_EQ(readings.throttle_reason, "no thermal_throttle counters (not an Intel CPU, or a VM)");
}

TEST_F(WatchFixture, MachineInfoOnX86AndArm) {
  Write("proc/sys/kernel/hostname", "box\n");
  Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\nprocessor\t: 1\n");
  Write("sys/devices/system/cpu/online", "0-2,5\n");
  auto info = ReadMachineInfoAt(Root());
  EXPECT_EQ(info.host, "box");
  EXPECT_EQ(info.cpu_model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(info.online_processors, 4);
  EXPECT_EQ(info.os, "");

  Write("proc/cpuinfo", "processor\t: 0\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n");
  fs::remove(root_ / "sys/devices/system/cpu/online");
  Write("proc/stat", "cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
  info = ReadMachineInfoAt(Root());
  EXPECT_EQ(info.cpu_model, "CPU implementer 0x41 part 0xd0c");
  EXPECT_EQ(info.online_processors, 2);
  Write("proc/device-tree/model", "Raspberry Pi 4 Model B\0"s);
  EXPECT_EQ(ReadMachineInfoAt(Root()).cpu_model, "Raspberry Pi 4 Model B");
}

}  // namespace

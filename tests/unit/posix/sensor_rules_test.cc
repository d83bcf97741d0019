#include "platform/posix/sensor_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/support.h"
#include "unit/posix/watch_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::posix;
using watch_test::WatchFixture;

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

}  // namespace

#pragma once

// The fixture of the Linux readings' rules, which their test files share (a
// test suite has one fixture class).

#include <string>

#include "unit/posix/fake_root.h"

namespace watch_test {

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

}  // namespace watch_test

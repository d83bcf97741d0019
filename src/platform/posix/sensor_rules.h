#pragma once

// The sysfs sensors of a soak's CPUs from a given root ("/" on a real
// machine, a fixture tree in the tests): hwmon and thermal zone
// temperatures, cpufreq's frequency and the thermal_throttle counters. Pure
// apart from reading files under the root. CPUs here are the kernel's CPU
// numbers; the caller maps them to processor indices.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"

namespace platform::posix {

/// Where the sensors of some CPUs are read: found once, at a soak's start, so
/// that each interval reads only the files themselves (on a node of a thousand
/// CPUs, walking the folders again each interval would cost more than the
/// reading). A sensor that appears later is not seen.
struct SensorSources {
  std::vector<std::string> files;  // every file to read, each once
  struct Temperature {
    std::size_t file = 0;
    std::string from;                 // "coretemp Core 2", "thermal_zone0 x86_pkg_temp"
    std::vector<std::size_t> covers;  // positions in `cpus`
  };
  std::vector<Temperature> temperatures;
  struct Cpu {
    std::int32_t cpu = 0;
    std::optional<std::size_t> frequency;  // files of its scaling_cur_freq and throttle counters
    std::optional<std::size_t> core_throttle;
    std::optional<std::size_t> package_throttle;
  };
  std::vector<Cpu> cpus;  // one per CPU asked for, in that order
};

/// The sensors of `cpus` (kernel CPU numbers) under `root`/sys: hwmon sensors
/// of the CPU's chips and the CPU thermal zones, cpufreq's scaling_cur_freq
/// and the thermal_throttle counters. Only files that can be read now are
/// kept; two paths of one file (cpufreq's policy links) are one.
SensorSources FindSensorSourcesAt(const std::string& root, const std::vector<std::int32_t>& cpus);

/// The readings of `sources`, each file's text given by `read` (its index in
/// `sources.files`); each CPU's `cpu` field as in the sources. A file that
/// cannot be read or parsed gives no reading, never 0.
SensorReadings ReadSensorSources(const SensorSources& sources,
                                 const std::function<std::optional<std::string>(std::size_t)>& read);

/// FindSensorSourcesAt and then ReadSensorSources of its files by path.
SensorReadings ReadSensorsAt(const std::string& root, const std::vector<std::int32_t>& cpus);

}  // namespace platform::posix

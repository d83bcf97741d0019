#include "platform/posix/sensor_rules.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/posix/kernel_files.h"
#include "platform/posix/support.h"

namespace platform::posix {
namespace {

namespace fs = std::filesystem;

template <typename Integer>
std::optional<Integer> ReadInteger(const std::string& path) {
  const auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return ParseInteger<Integer>(*text);
}

// Where a CPU sits: its package and its core within it.
struct Topology {
  std::optional<std::int64_t> core;
  std::int64_t package = 0;
};

Topology ReadTopology(const std::string& root, std::int32_t cpu) {
  const std::string folder = root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  return {.core = ReadInteger<std::int64_t>(folder + "core_id"),
          .package = ReadInteger<std::int64_t>(folder + "physical_package_id").value_or(0)};
}

bool IsCpuChip(std::string_view name) {
  for (const std::string_view chip :
       {"coretemp", "k10temp", "zenpower", "cpu_thermal", "cpu-thermal", "soc_thermal"})
    if (name == chip) return true;
  return false;
}

bool IsCpuZone(std::string_view type) {
  for (const std::string_view zone : {"x86_pkg_temp", "acpitz", "soc-thermal", "soc_thermal"})
    if (type == zone) return true;
  // Arm boards name theirs by cluster: "cpu-thermal", "cpu0-thermal", "cpu-big0-thermal".
  return type.starts_with("cpu");
}

std::optional<std::int64_t> NumberAfter(std::string_view label, std::string_view prefix) {
  if (!label.starts_with(prefix)) return std::nullopt;
  return ParseInteger<std::int64_t>(label.substr(prefix.size()));
}

// The files of the sources, each once: the index of `path` among them,
// nothing for a file that cannot be read now.
class FileList {
 public:
  explicit FileList(std::vector<std::string>& files) : files_(files) {}
  std::optional<std::size_t> Add(const std::string& path) {
    if (!ReadWholeFile(path)) return std::nullopt;
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    const std::string key = error ? path : real.string();
    const auto [found, added] = index_.try_emplace(key, files_.size());
    if (added) files_.push_back(path);
    return found->second;
  }

 private:
  std::vector<std::string>& files_;
  std::map<std::string, std::size_t> index_;
};

// Every CPU-chip hwmon sensor. coretemp has one hwmon per package: its
// "Core N" covers the CPUs of core N in that package, any other of its
// sensors the whole package; every other chip covers every CPU.
void AddHwmonTemperatures(const std::string& root, const std::vector<Topology>& topology, FileList& files,
                          std::vector<SensorSources::Temperature>& found) {
  const std::string hwmon = root + "/sys/class/hwmon/";
  for (const auto& [number, entry] : Numbered(hwmon, "hwmon")) {
    const std::string folder = hwmon + entry + "/";
    const std::string name(Trim(ReadWholeFile(folder + "name").value_or("")));
    if (!IsCpuChip(name)) continue;
    struct Sensor {
      std::size_t file;
      std::string label;
    };
    std::vector<Sensor> sensors;
    std::optional<std::int64_t> package;
    for (const auto& [index, input] : Numbered(folder, "temp", "_input")) {
      const std::string label(Trim(ReadWholeFile(folder + "temp" + std::to_string(index) + "_label")
                                       .value_or("temp" + std::to_string(index))));
      if (const auto id = NumberAfter(label, "Package id ")) package = id;
      if (const auto file = files.Add(folder + input)) sensors.push_back({*file, label});
    }
    for (const Sensor& sensor : sensors) {
      SensorSources::Temperature temperature{
          .file = sensor.file, .from = name + " " + sensor.label, .covers = {}};
      const auto core = name == "coretemp" ? NumberAfter(sensor.label, "Core ") : std::nullopt;
      for (std::size_t i = 0; i < topology.size(); ++i) {
        const bool in_package = topology[i].package == package.value_or(0);
        const bool covers = name != "coretemp" || (in_package && (!core || topology[i].core == core));
        if (covers) temperature.covers.push_back(i);
      }
      found.push_back(std::move(temperature));
    }
  }
}

// Every CPU thermal zone, each covering every CPU.
void AddZoneTemperatures(const std::string& root, std::size_t cpus, FileList& files,
                         std::vector<SensorSources::Temperature>& found) {
  const std::string thermal = root + "/sys/class/thermal/";
  for (const auto& [number, entry] : Numbered(thermal, "thermal_zone")) {
    const std::string type(Trim(ReadWholeFile(thermal + entry + "/type").value_or("")));
    if (!IsCpuZone(type)) continue;
    const auto file = files.Add(thermal + entry + "/temp");
    if (!file) continue;
    SensorSources::Temperature temperature{.file = *file, .from = entry + " " + type, .covers = {}};
    for (std::size_t i = 0; i < cpus; ++i) temperature.covers.push_back(i);
    found.push_back(std::move(temperature));
  }
}

}  // namespace

SensorSources FindSensorSourcesAt(const std::string& root, const std::vector<std::int32_t>& cpus) {
  SensorSources sources;
  FileList files(sources.files);
  std::vector<Topology> topology;
  for (const std::int32_t cpu : cpus) {
    const std::string folder = root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
    sources.cpus.push_back(
        {.cpu = cpu,
         .frequency = files.Add(folder + "cpufreq/scaling_cur_freq"),
         .core_throttle = files.Add(folder + "thermal_throttle/core_throttle_count"),
         .package_throttle = files.Add(folder + "thermal_throttle/package_throttle_count")});
    topology.push_back(ReadTopology(root, cpu));
  }
  AddHwmonTemperatures(root, topology, files, sources.temperatures);
  AddZoneTemperatures(root, cpus.size(), files, sources.temperatures);
  return sources;
}

SensorReadings ReadSensorSources(const SensorSources& sources,
                                 const std::function<std::optional<std::string>(std::size_t)>& read) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(sources.files.size());
  for (std::size_t i = 0; i < sources.files.size(); ++i) texts.push_back(read(i));
  const auto number = [&]<typename Integer>(const std::optional<std::size_t>& file,
                                            Integer) -> std::optional<Integer> {
    if (!file || !texts[*file]) return std::nullopt;
    return ParseInteger<Integer>(*texts[*file]);
  };

  SensorReadings readings;
  for (const SensorSources::Cpu& source : sources.cpus) {
    CpuSensors& cpu = readings.cpus.emplace_back();
    cpu.cpu = source.cpu;
  }
  for (const SensorSources::Temperature& temperature : sources.temperatures) {
    const auto millidegrees = number(temperature.file, std::int64_t{});
    if (!millidegrees) continue;
    const double celsius = static_cast<double>(*millidegrees) / 1000.0;
    for (const std::size_t i : temperature.covers) {
      CpuSensors& cpu = readings.cpus[i];
      if (!cpu.temperature_c || celsius > *cpu.temperature_c) {
        cpu.temperature_c = celsius;
        cpu.temperature_from = temperature.from;
      }
      if (!readings.hottest_c || celsius > *readings.hottest_c) {
        readings.hottest_c = celsius;
        readings.hottest_from = temperature.from;
      }
    }
  }

  bool any_frequency = false;
  bool any_throttle = false;
  for (std::size_t i = 0; i < sources.cpus.size(); ++i) {
    const SensorSources::Cpu& source = sources.cpus[i];
    CpuSensors& cpu = readings.cpus[i];
    if (const auto khz = number(source.frequency, std::uint64_t{})) {
      cpu.frequency_mhz = static_cast<double>(*khz) / 1000.0;
      any_frequency = true;
    }
    const auto core = number(source.core_throttle, std::uint64_t{});
    const auto package = number(source.package_throttle, std::uint64_t{});
    if (core || package) {
      cpu.throttle_count = core.value_or(0) + package.value_or(0);
      any_throttle = true;
    }
  }
  if (!readings.hottest_c) readings.temperature_reason = "no hwmon or thermal zone temperature sensor found";
  if (!any_frequency) readings.frequency_reason = "no cpufreq on this machine (common in VMs)";
  if (!any_throttle) readings.throttle_reason = "no thermal_throttle counters (not an Intel CPU, or a VM)";
  return readings;
}

SensorReadings ReadSensorsAt(const std::string& root, const std::vector<std::int32_t>& cpus) {
  const SensorSources sources = FindSensorSourcesAt(root, cpus);
  return ReadSensorSources(sources, [&](std::size_t i) { return ReadWholeFile(sources.files[i]); });
}

}  // namespace platform::posix

#include "platform/posix/watch_rules.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "ascii.h"
#include "platform/posix/processor_rules.h"
#include "platform/posix/support.h"

namespace platform::posix {
namespace {

namespace fs = std::filesystem;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A whole decimal integer, white space around it set aside.
template <typename Integer>
std::optional<Integer> ParseInteger(std::string_view text) {
  text = Trim(text);
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename Integer>
std::optional<Integer> ReadInteger(const std::string& path) {
  const auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return ParseInteger<Integer>(*text);
}

// The fields of a text separated by runs of `separator`.
std::vector<std::string_view> Fields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The entries of a folder whose names start with `prefix`, ordered by the
// number after it ("hwmon2" before "hwmon10"); names without one are left out.
std::vector<std::pair<std::int64_t, std::string>> Numbered(const std::string& folder, std::string_view prefix,
                                                           std::string_view suffix = {}) {
  std::vector<std::pair<std::int64_t, std::string>> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
      continue;
    const auto number = ParseInteger<std::int64_t>(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (number && *number >= 0) entries.emplace_back(*number, name);
  }
  std::ranges::sort(entries);
  return entries;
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

std::vector<ProcessorTimes> ProcessorTimesFromStat(std::string_view stat, double ticks_per_second) {
  std::vector<ProcessorTimes> all;
  for (const std::string_view line : Fields(stat, '\n')) {
    const auto fields = Fields(line, ' ');
    if (fields.size() < 5 || !fields[0].starts_with("cpu") || fields[0] == "cpu") continue;
    const auto cpu = ParseInteger<std::int32_t>(fields[0].substr(3));
    if (!cpu || *cpu < 0) continue;
    // user nice system idle iowait irq softirq steal, then guest and
    // guest_nice, which user and nice already hold.
    std::vector<double> columns;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const auto ticks = ParseInteger<std::uint64_t>(fields[i]);
      if (!ticks) break;
      columns.push_back(static_cast<double>(*ticks) / ticks_per_second);
    }
    if (columns.size() + 1 < std::min<std::size_t>(fields.size(), 9)) continue;
    ProcessorTimes times{.cpu = *cpu, .total_s = 0, .idle_s = columns[3], .iowait_s = {}, .steal_s = {}};
    for (const double column : columns) times.total_s += column;
    if (columns.size() > 4) times.iowait_s = columns[4];
    if (columns.size() > 7) times.steal_s = columns[7];
    all.push_back(times);
  }
  std::ranges::sort(all, {}, &ProcessorTimes::cpu);
  return all;
}

std::vector<ProcessorTimes> ReadProcessorTimesAt(const std::string& root, double ticks_per_second) {
  return ProcessorTimesFromStat(ReadWholeFile(root + "/proc/stat").value_or(""), ticks_per_second);
}

std::string EndText(std::int64_t wait_status) {
  const int status = static_cast<int>(wait_status);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::optional<std::int32_t> IndexFromCommandLine(std::string_view cmdline) {
  if (cmdline.ends_with('\0')) cmdline.remove_suffix(1);
  std::vector<std::string_view> arguments;
  while (true) {
    const std::size_t end = cmdline.find('\0');
    arguments.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  // The program's name, "core", the index.
  if (arguments.size() < 3 || arguments[arguments.size() - 2] != "core") return std::nullopt;
  const std::string_view index = arguments.back();
  if (index.empty() || !std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return ParseInteger<std::int32_t>(index);
}

std::optional<ProcessReading> ReadProcessAt(const std::string& root, std::int64_t id, double ticks_per_second,
                                            bool with_index) {
  const std::string folder = root + "/proc/" + std::to_string(id) + "/";
  const auto stat = ReadWholeFile(folder + "stat");
  if (!stat) return std::nullopt;
  const auto schedstat = ReadWholeFile(folder + "schedstat");
  const auto cmdline = with_index ? ReadWholeFile(folder + "cmdline") : std::nullopt;
  return ProcessFromFiles(id, *stat, schedstat, cmdline, ticks_per_second);
}

std::optional<std::uint64_t> RunNanoseconds(std::string_view schedstat) {
  return ParseInteger<std::uint64_t>(schedstat.substr(0, schedstat.find(' ')));
}

std::optional<std::uint64_t> MigrationsFromSched(std::string_view sched) {
  // Lines of "name  :  value", the name padded with spaces.
  for (const std::string_view line : Fields(sched, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    if (name == "se.nr_migrations" || name == "nr_migrations")
      return ParseInteger<std::uint64_t>(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<ProcessReading> ProcessFromFiles(std::int64_t id, const std::string& stat,
                                               const std::optional<std::string>& schedstat,
                                               const std::optional<std::string>& cmdline,
                                               double ticks_per_second) {
  // The command name comes in parentheses and may hold anything, ')' and
  // blanks included: the fields start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto fields = Fields(std::string_view(stat).substr(close + 1), ' ');
  // fields[k] is stat's field k + 3 (state is the third).
  const auto field = [&](std::size_t number) -> std::string_view {
    return number - 3 < fields.size() ? fields[number - 3] : std::string_view{};
  };
  if (fields.empty()) return std::nullopt;

  ProcessReading reading;
  reading.id = id;
  reading.running = field(3) != "Z" && field(3) != "X";
  if (!reading.running) {
    if (const auto status = ParseInteger<std::int64_t>(field(52))) reading.end = EndText(*status);
  }
  if (cmdline) reading.index = IndexFromCommandLine(*cmdline);

  // schedstat's run time is in nanoseconds, where stat's ticks are coarse.
  const auto run_ns = schedstat ? RunNanoseconds(*schedstat) : std::nullopt;
  if (run_ns) {
    reading.cpu_seconds = static_cast<double>(*run_ns) / 1e9;
  } else {
    const auto user = ParseInteger<std::uint64_t>(field(14));
    const auto system = ParseInteger<std::uint64_t>(field(15));
    if (user && system) reading.cpu_seconds = static_cast<double>(*user + *system) / ticks_per_second;
  }
  return reading;
}

std::vector<std::int64_t> ChildrenAt(const std::string& root, std::int64_t id) {
  const std::string proc = root + "/proc/";
  const std::string tasks = proc + std::to_string(id) + "/task/";
  std::set<std::int64_t> children;
  bool any_file = false;
  for (const auto& [thread, entry] : Numbered(tasks, "")) {
    const auto text = ReadWholeFile(tasks + entry + "/children");
    if (!text) continue;
    any_file = true;
    for (const std::string_view child : Fields(*text, ' ')) {
      if (const auto pid = ParseInteger<std::int64_t>(child)) children.insert(*pid);
    }
  }
  if (!any_file) {
    // A kernel without CONFIG_PROC_CHILDREN: every process's parent, read
    // after the last ')' of its stat as above.
    for (const auto& [pid, entry] : Numbered(proc, "")) {
      const auto stat = ReadWholeFile(proc + entry + "/stat");
      const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
      if (close == std::string::npos) continue;
      const auto fields = Fields(std::string_view(*stat).substr(close + 1), ' ');
      if (fields.size() > 1 && ParseInteger<std::int64_t>(fields[1]) == id) children.insert(pid);
    }
  }
  return {children.begin(), children.end()};
}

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

MachineInfo ReadMachineInfoAt(const std::string& root) {
  MachineInfo info;
  info.host = Trim(ReadWholeFile(root + "/proc/sys/kernel/hostname").value_or(""));

  // x86 names the model; aarch64 kernels have no "model name", so the board
  // (older kernels' "Hardware", the device tree's model) stands in, and last
  // the CPU's part number.
  std::map<std::string, std::string, std::less<>> cpuinfo;
  const std::string cpuinfo_text = ReadWholeFile(root + "/proc/cpuinfo").value_or("");
  for (const std::string_view line : Fields(cpuinfo_text, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    cpuinfo.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  std::string model(Trim(ReadWholeFile(root + "/proc/device-tree/model").value_or("")));
  while (!model.empty() && model.back() == '\0') model.pop_back();
  for (const std::string_view key : {"model name", "Hardware"}) {
    const auto found = cpuinfo.find(key);
    if (info.cpu_model.empty() && found != cpuinfo.end()) info.cpu_model = found->second;
  }
  if (info.cpu_model.empty()) info.cpu_model = model;
  if (info.cpu_model.empty() && cpuinfo.contains("CPU part")) {
    info.cpu_model = "CPU implementer " + cpuinfo["CPU implementer"] + " part " + cpuinfo["CPU part"];
  }

  if (const auto online = OnlineCpus(root)) {
    info.online_processors = static_cast<std::int32_t>(online->size());
  } else {
    info.online_processors = static_cast<std::int32_t>(ReadProcessorTimesAt(root, 100).size());
  }
  return info;
}

}  // namespace platform::posix

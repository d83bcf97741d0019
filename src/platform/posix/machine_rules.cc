#include "platform/posix/machine_rules.h"

#include <functional>
#include <map>

#include "platform/posix/kernel_files.h"
#include "platform/posix/processor_rules.h"
#include "platform/posix/support.h"
#include "platform/posix/watch_rules.h"

namespace platform::posix {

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

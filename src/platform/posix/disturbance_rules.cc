#include "platform/posix/disturbance_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "platform/posix/kernel_files.h"
#include "platform/posix/support.h"

namespace platform::posix {
namespace {

// The names of the numbered entries of a folder ("/proc", "/proc/1/task").
std::vector<std::int64_t> NumberedEntries(const std::string& folder) {
  std::vector<std::int64_t> numbers;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one reader of its own DIR
    if (const auto number = ParseInteger<std::int64_t>(entry->d_name)) numbers.push_back(*number);
  }
  closedir(dir);
  return numbers;
}

}  // namespace

std::optional<std::uint64_t> ThrottledNanoseconds(std::string_view cpu_stat) {
  for (const std::string_view line : Fields(cpu_stat, '\n')) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, blank);
    const auto value = ParseInteger<std::uint64_t>(line.substr(blank + 1));
    if (!value) continue;
    if (name == "throttled_time") return *value;
    if (name == "throttled_usec") return *value * 1000;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> QuotaThrottledAt(const std::vector<std::vector<std::string>>& hierarchies) {
  std::optional<std::uint64_t> total;
  for (const std::vector<std::string>& folders : hierarchies) {
    std::optional<std::uint64_t> largest;
    for (const std::string& folder : folders) {
      const auto text = ReadWholeFile(folder + "cpu.stat");
      const auto throttled = text ? ThrottledNanoseconds(*text) : std::nullopt;
      if (throttled) largest = std::max(largest.value_or(0), *throttled);
    }
    if (largest) total = total.value_or(0) + *largest;
  }
  return total;
}

std::optional<ThreadStat> ThreadStatOf(std::string_view stat, double ticks_per_second) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto fields = Fields(stat.substr(close + 1), ' ');
  // fields[k] is stat's field k + 3 (the state is the third).
  const auto field = [&](std::size_t number) -> std::string_view {
    return number - 3 < fields.size() ? fields[number - 3] : std::string_view{};
  };
  const auto processor = ParseInteger<std::int32_t>(field(39));
  const auto user = ParseInteger<std::uint64_t>(field(14));
  const auto system = ParseInteger<std::uint64_t>(field(15));
  if (!processor || !user || !system) return std::nullopt;
  return ThreadStat{.processor = *processor,
                    .cpu_seconds = static_cast<double>(*user + *system) / ticks_per_second,
                    .command = std::string(stat.substr(open + 1, close - open - 1))};
}

std::vector<TaskOnCpu> TasksOnCpuAt(const std::string& root, int cpu, const std::vector<std::int64_t>& except,
                                    double ticks_per_second, std::string (*user_of)(std::uint32_t uid)) {
  std::vector<TaskOnCpu> tasks;
  for (const std::int64_t process : NumberedEntries(root + "/proc")) {
    if (std::ranges::find(except, process) != except.end()) continue;
    const std::string folder = root + "/proc/" + std::to_string(process);
    std::optional<TaskOnCpu> task;
    for (const std::int64_t thread : NumberedEntries(folder + "/task")) {
      const auto text = ReadWholeFile(folder + "/task/" + std::to_string(thread) + "/stat");
      const auto stat = text ? ThreadStatOf(*text, ticks_per_second) : std::nullopt;
      if (!stat || stat->processor != cpu) continue;
      if (!task) task = TaskOnCpu{.process = process, .command = {}, .user = {}, .cpu_seconds = 0};
      task->cpu_seconds += stat->cpu_seconds;
    }
    if (!task) continue;
    const auto main = ReadWholeFile(folder + "/stat");
    if (const auto stat = main ? ThreadStatOf(*main, ticks_per_second) : std::nullopt)
      task->command = stat->command;
    struct stat owner {};
    if (stat(folder.c_str(), &owner) == 0) task->user = user_of(owner.st_uid);
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

}  // namespace platform::posix

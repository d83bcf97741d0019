#include "platform/posix/processor_rules.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <vector>

#include "ascii.h"
#include "platform/posix/support.h"

namespace platform::posix {
namespace {

std::optional<std::int64_t> ToInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CPU quota: `quota` microseconds of CPU time in each `period`.
struct Quota {
  std::int64_t quota = 0;
  std::int64_t period = 1;
};

std::optional<Quota> QuotaOf(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return Quota{.quota = *quota, .period = *period};
}

std::optional<Quota> QuotaOfCpuMax(std::string_view cpu_max) {
  while (!cpu_max.empty() && cpu_max.back() == '\n') cpu_max.remove_suffix(1);
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return QuotaOf(ToInteger(cpu_max.substr(0, blank)), ToInteger(cpu_max.substr(blank + 1)));
}

std::optional<std::int64_t> WholeCpus(std::optional<Quota> quota) {
  if (!quota) return std::nullopt;
  // Rounded up without forming quota + period, which can overflow.
  return quota->quota / quota->period + (quota->quota % quota->period != 0 ? 1 : 0);
}

std::optional<double> Share(std::optional<Quota> quota) {
  if (!quota) return std::nullopt;
  return static_cast<double>(quota->quota) / static_cast<double>(quota->period);
}

// A CPU number as the kernel writes one in a list: ASCII digits alone, below
// kMostCpus.
std::optional<int> CpuNumber(std::string_view text) {
  std::size_t value = 0;  // unsigned: from_chars takes no sign for it
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value >= kMostCpus) return std::nullopt;
  return static_cast<int>(value);
}

// A file's text, and whether it was read whole: a file that is missing
// differs from one that exists but cannot be read, whose partial text, if
// any, is dropped.
enum class Outcome { kRead, kMissing, kUnreadable };
struct FileText {
  Outcome outcome = Outcome::kMissing;
  std::string text;
};

FileText ReadFile(const std::string& path) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return {.outcome = errno == ENOENT ? Outcome::kMissing : Outcome::kUnreadable, .text = {}};
  return {.outcome = Outcome::kRead, .text = std::move(*text)};
}

// The text of a file that could be read whole; "" otherwise.
std::string TextOf(const std::string& path) { return ReadFile(path).text; }

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool ListHas(std::string_view list, std::string_view item) {
  const auto parts = Split(list, ',');
  return std::ranges::find(parts, item) != parts.end();
}

// mountinfo writes blanks and a few other bytes in paths as \ooo.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct Mount {
  std::string root;
  std::string mount_point;
};

// The mounts of the cgroup v2 hierarchy (`v2`) or of the v1 hierarchy that
// carries `controller`, in mountinfo's order.
std::vector<Mount> FindMounts(const std::string& mountinfo, bool v2, std::string_view controller) {
  std::vector<Mount> mounts;
  for (const std::string_view line : Split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto fields = Split(line.substr(0, dash), ' ');
    const auto tail = Split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    const bool match = v2 ? tail[0] == "cgroup2" : tail[0] == "cgroup" && ListHas(tail[2], controller);
    if (match) mounts.push_back(Mount{Unescape(fields[3]), Unescape(fields[4])});
  }
  return mounts;
}

// This process's path in the v2 hierarchy or in the v1 hierarchy with `controller`.
std::optional<std::string> FindCgroupPath(const std::string& proc_cgroup, bool v2,
                                          std::string_view controller) {
  for (const std::string_view line : Split(proc_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? id == "0" && controllers.empty() : ListHas(controllers, controller);
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<Quota> Tighter(std::optional<Quota> a, std::optional<Quota> b) {
  if (!a) return b;
  if (!b) return a;
  // Compared as a.quota / a.period < b.quota / b.period, exactly.
  const auto left = static_cast<__int128>(a->quota) * b->period;
  const auto right = static_cast<__int128>(b->quota) * a->period;
  return left <= right ? a : b;
}

// True when `path` is `prefix` or lies below it.
bool IsWithin(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path.starts_with('/');
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The folders of this process's cgroup and of its ancestors up to the
// mount's root, own first, in the v2 hierarchy or the v1 one with
// `controller`. `inside` is false when the process's cgroup lies outside what
// every mount shows (a path with "/..", as a process entered into another
// cgroup namespace sees its own): the folders are then the root of the first
// mount alone.
struct CgroupFolders {
  std::vector<std::string> folders;
  bool inside = true;
};

std::optional<CgroupFolders> FindFolders(const std::string& root, const std::string& mountinfo,
                                         const std::string& proc_cgroup, bool v2,
                                         std::string_view controller) {
  const auto mounts = FindMounts(mountinfo, v2, controller);
  const auto path = FindCgroupPath(proc_cgroup, v2, controller);
  if (mounts.empty() || !path) return std::nullopt;

  // The path is relative to the hierarchy's root; a mount may show only a
  // part of it (a container's own subtree). The mount that shows the most
  // of the path is the one to read.
  const auto parts = Split(*path, '/');
  const bool leaves = std::ranges::find(parts, "..") != parts.end();
  const Mount* best = nullptr;
  for (const Mount& mount : mounts) {
    if (!leaves && IsWithin(*path, mount.root) &&
        (best == nullptr || mount.root.size() > best->root.size())) {
      best = &mount;
    }
  }
  CgroupFolders found{.folders = {}, .inside = best != nullptr};
  const Mount& mount = best != nullptr ? *best : mounts.front();
  std::string relative;
  if (best != nullptr) relative = mount.root == "/" ? *path : path->substr(mount.root.size());
  while (relative.ends_with('/')) relative.pop_back();
  while (true) {
    found.folders.push_back(root + mount.mount_point + relative + "/");
    if (relative.empty()) return found;
    relative.resize(relative.rfind('/'));
  }
}

std::optional<Quota> HierarchyLimit(const std::string& root, const std::string& mountinfo,
                                    const std::string& proc_cgroup, bool v2) {
  const auto found = FindFolders(root, mountinfo, proc_cgroup, v2, "cpu");
  if (!found) return std::nullopt;
  std::optional<Quota> limit;
  for (const std::string& folder : found->folders) {
    const auto here = v2 ? QuotaOfCpuMax(TextOf(folder + "cpu.max"))
                         : QuotaOf(ToInteger(TextOf(folder + "cpu.cfs_quota_us")),
                                   ToInteger(TextOf(folder + "cpu.cfs_period_us")));
    limit = Tighter(limit, here);
  }
  return limit;
}

// The effective cpuset of this process's cgroup in one hierarchy: v2's
// cpuset.cpus.effective of the nearest folder that has one, or v1's
// cpuset.effective_cpus of its own folder. Only a missing file leads on to
// the parent: one that cannot be read or holds no CPU list gives none, never
// an ancestor's set, which may be wider than this cgroup's.
std::optional<std::vector<int>> HierarchyCpuset(const std::string& root, const std::string& mountinfo,
                                                const std::string& proc_cgroup, bool v2) {
  const auto found = FindFolders(root, mountinfo, proc_cgroup, v2, "cpuset");
  if (!found || !found->inside) return std::nullopt;
  for (const std::string& folder : found->folders) {
    const FileText file = ReadFile(folder + (v2 ? "cpuset.cpus.effective" : "cpuset.effective_cpus"));
    if (file.outcome == Outcome::kRead) return CpuList(file.text);
    if (file.outcome == Outcome::kUnreadable || !v2) break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::vector<std::string>> CpuCgroupFolders(const std::string& root) {
  const std::string mountinfo = TextOf(root + "/proc/self/mountinfo");
  const std::string proc_cgroup = TextOf(root + "/proc/self/cgroup");
  std::vector<std::vector<std::string>> hierarchies;
  for (const bool v2 : {true, false}) {
    if (auto found = FindFolders(root, mountinfo, proc_cgroup, v2, "cpu"))
      hierarchies.push_back(std::move(found->folders));
  }
  return hierarchies;
}

std::optional<std::int64_t> CpusFromCpuMax(std::string_view cpu_max) {
  return WholeCpus(QuotaOfCpuMax(cpu_max));
}

std::optional<std::int64_t> CpusFromCfs(std::string_view quota_us, std::string_view period_us) {
  return WholeCpus(QuotaOf(ToInteger(quota_us), ToInteger(period_us)));
}

CgroupReadings ReadCgroups(const std::string& root) {
  const std::string mountinfo = TextOf(root + "/proc/self/mountinfo");
  const std::string proc_cgroup = TextOf(root + "/proc/self/cgroup");
  CgroupReadings readings;
  const auto quota = Tighter(HierarchyLimit(root, mountinfo, proc_cgroup, true),
                             HierarchyLimit(root, mountinfo, proc_cgroup, false));
  readings.cpu_limit = WholeCpus(quota);
  readings.cpu_share = Share(quota);
  readings.cpuset = HierarchyCpuset(root, mountinfo, proc_cgroup, true);
  if (!readings.cpuset) readings.cpuset = HierarchyCpuset(root, mountinfo, proc_cgroup, false);
  return readings;
}

std::optional<std::vector<int>> CpuList(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<int> cpus;
  for (const std::string_view range : Split(text, ',')) {
    const std::size_t dash = range.find('-');
    const auto first = CpuNumber(range.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : CpuNumber(range.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    // The whole list, not each range, stays within kMostCpus: ranges may
    // overlap before they are merged, and the list is kept for a worker's life.
    if (static_cast<std::size_t>(*last - *first) >= kMostCpus - cpus.size()) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::optional<std::vector<int>> OnlineCpus(const std::string& root) {
  return CpuList(TextOf(root + "/sys/devices/system/cpu/online"));
}

std::optional<std::vector<int>> NumberedCpus(const std::optional<std::vector<int>>& online,
                                             const std::optional<std::vector<int>>& cpuset) {
  if (!online || !cpuset) return online ? online : cpuset;
  std::vector<int> both;
  std::ranges::set_intersection(*online, *cpuset, std::back_inserter(both));
  if (both.empty()) return online;
  return both;
}

int CpuForIndex(std::int32_t index, const std::optional<std::vector<int>>& numbered) {
  return numbered ? (*numbered)[static_cast<std::size_t>(index)] : index;
}

std::int32_t CountProcessors(std::optional<std::int64_t> affinity_cpus, std::optional<std::int64_t> cpu_limit,
                             const std::optional<std::vector<int>>& numbered) {
  std::int64_t count = affinity_cpus.value_or(1);
  if (cpu_limit) count = std::min(count, *cpu_limit);
  if (numbered) count = std::min(count, static_cast<std::int64_t>(numbered->size()));
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(count, 1, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace platform::posix

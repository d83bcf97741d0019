#include "platform/posix/watch_rules.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "platform/posix/kernel_files.h"
#include "platform/posix/support.h"

namespace platform::posix {

std::vector<ProcessorTimes> ProcessorTimesFromStat(std::string_view stat, double ticks_per_second) {
  std::vector<ProcessorTimes> all;
  for (const std::string_view line : Fields(stat, '\n')) {
    const auto fields = Fields(line, ' ');
    // A usable line has its name and at least four columns, through idle. The bare "cpu" line is
    // the sum over the machine and would count everything twice.
    if (fields.size() < 5 || !fields[0].starts_with("cpu") || fields[0] == "cpu") continue;
    const auto cpu = ParseInteger<std::int32_t>(fields[0].substr(3));
    if (!cpu || *cpu < 0) continue;
    // user nice system idle iowait irq softirq steal, then guest and
    // guest_nice, which user and nice already hold.
    std::vector<double> columns;
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const auto ticks = ParseInteger<std::uint64_t>(fields[i]);
      // Stopping here leaves `columns` short, which makes the test below drop the line.
      if (!ticks) break;
      columns.push_back(static_cast<double>(*ticks) / ticks_per_second);
    }
    // Each expected column must have parsed. A line of 11 fields needs 8 columns, one of 5 fields
    // needs 4; so columns[3], the idle time, exists from here on.
    if (columns.size() + 1 < std::min<std::size_t>(fields.size(), 9)) continue;
    ProcessorTimes times{.cpu = *cpu, .total_s = 0, .idle_s = columns[3], .iowait_s = {}, .steal_s = {}};
    // At 100 ticks per second, the columns 100 0 50 800 50 0 0 0 give a total of 10 s, of which 8
    // s are idle and 0.5 s iowait.
    for (const double column : columns) times.total_s += column;
    if (columns.size() > 4) times.iowait_s = columns[4];
    if (columns.size() > 7) times.steal_s = columns[7];
    all.push_back(times);
  }
  std::ranges::sort(all, {}, &ProcessorTimes::cpu);
  return all;
}

// An unreadable file gives an empty list, the same as a text without CPU lines.
std::vector<ProcessorTimes> ReadProcessorTimesAt(const std::string& root, double ticks_per_second) {
  return ProcessorTimesFromStat(ReadWholeFile(root + "/proc/stat").value_or(""), ticks_per_second);
}

// The status is in wait's encoding, not a plain exit code: 9 reads as signal 9, and 256 as exit
// status 1.
std::string EndText(std::int64_t wait_status) {
  const int status = static_cast<int>(wait_status);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

bool EndedByStopSignal(std::int64_t wait_status) {
  const int status = static_cast<int>(wait_status);
  if (!WIFSIGNALED(status)) return false;
  const int signal_number = WTERMSIG(status);
  return signal_number == SIGTERM || signal_number == SIGINT || signal_number == SIGHUP;
}

std::optional<std::int32_t> IndexFromCommandLine(std::string_view cmdline) {
  // The last argument ends in a NUL as well; left in place, it would add an empty argument and
  // push "core" out of the last-but-one position.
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
  // ParseInteger alone would accept "-1" and " 3", so the digits are checked first.
  if (index.empty() || !std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // An index too large for 32 bits still gives nothing.
  return ParseInteger<std::int32_t>(index);
}

std::optional<ProcessReading> ReadProcessAt(const std::string& root, std::int64_t id, double ticks_per_second,
                                            bool with_index) {
  const std::string folder = root + "/proc/" + std::to_string(id) + "/";
  const auto stat = ReadWholeFile(folder + "stat");
  // Only stat is required. The process may end between these reads, and a missing schedstat or
  // cmdline merely leaves its part to the fallback or unset.
  if (!stat) return std::nullopt;
  const auto schedstat = ReadWholeFile(folder + "schedstat");
  const auto cmdline = with_index ? ReadWholeFile(folder + "cmdline") : std::nullopt;
  return ProcessFromFiles(id, *stat, schedstat, cmdline, ticks_per_second);
}

std::optional<std::uint64_t> RunNanoseconds(std::string_view schedstat) {
  // Without a blank, find gives npos and substr takes the whole text, so a lone number is
  // accepted.
  return ParseInteger<std::uint64_t>(schedstat.substr(0, schedstat.find(' ')));
}

std::optional<std::uint64_t> WaitNanoseconds(std::string_view schedstat) {
  const std::size_t first = schedstat.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = schedstat.substr(first + 1);
  return ParseInteger<std::uint64_t>(rest.substr(0, rest.find(' ')));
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
  reading.stopped = field(3) == "T" || field(3) == "t";
  if (!reading.running) {
    if (const auto status = ParseInteger<std::int64_t>(field(52))) {
      reading.end = EndText(*status);
      reading.stop_signal = EndedByStopSignal(*status);
      reading.killed =
          WIFSIGNALED(static_cast<int>(*status)) && WTERMSIG(static_cast<int>(*status)) == SIGKILL;
    }
  }
  if (cmdline) reading.index = IndexFromCommandLine(*cmdline);

  // schedstat's run time is in nanoseconds, where stat's ticks are coarse.
  const auto run_ns = schedstat ? RunNanoseconds(*schedstat) : std::nullopt;
  if (run_ns) {
    reading.cpu_seconds = static_cast<double>(*run_ns) / 1e9;
    if (const auto wait_ns = WaitNanoseconds(*schedstat))
      reading.wait_seconds = static_cast<double>(*wait_ns) / 1e9;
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
  // Each thread lists the children it started; the set merges these lists and puts them in
  // ascending order.
  std::set<std::int64_t> children;
  bool any_file = false;
  for (const auto& [thread, entry] : Numbered(tasks, "")) {
    const auto text = ReadWholeFile(tasks + entry + "/children");
    // A thread may end between the folder listing and this read; the others still count.
    if (!text) continue;
    any_file = true;
    for (const std::string_view child : Fields(*text, ' ')) {
      if (const auto pid = ParseInteger<std::int64_t>(child)) children.insert(*pid);
    }
  }
  // Tested by files read, not by children found: a process whose files are empty has no children
  // and needs no scan. The scan also runs when the process itself is gone.
  if (!any_file) {
    // A kernel without CONFIG_PROC_CHILDREN: every process's parent, read
    // after the last ')' of its stat as above.
    for (const auto& [pid, entry] : Numbered(proc, "")) {
      const auto stat = ReadWholeFile(proc + entry + "/stat");
      // An unreadable stat is folded into npos, so one test skips both a vanished process and a
      // malformed text.
      const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
      if (close == std::string::npos) continue;
      const auto fields = Fields(std::string_view(*stat).substr(close + 1), ' ');
      // After the command name, fields[0] is the state and fields[1] the parent's id.
      if (fields.size() > 1 && ParseInteger<std::int64_t>(fields[1]) == id) children.insert(pid);
    }
  }
  return {children.begin(), children.end()};
}

}  // namespace platform::posix

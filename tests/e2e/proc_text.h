#pragma once

// What the end-to-end tests read from Linux's /proc texts, shared by the
// POSIX harness and the Windows one (which reads them through Wine).

#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

/// The fields of a /proc/<pid>/stat text after the name, field 3 (the
/// state) first, as proc(5) numbers them.
inline std::vector<std::string> StatFields(const std::string& stat) {
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > stat.size()) return {};
  std::istringstream text(stat.substr(name_end + 2));
  std::vector<std::string> fields{"", "", ""};  // 0 (none), 1 pid, 2 name
  for (std::string field; text >> field;) fields.push_back(field);
  return fields;
}

/// The seconds a /proc/<pid>/schedstat text counts running or waiting on a
/// run queue: all of the time of a process that waits for nothing but a CPU,
/// less what the hypervisor took from its CPU meanwhile.
inline double RunnableSeconds(const std::string& schedstat) {
  std::istringstream fields(schedstat);
  double running = 0, waiting = 0;
  fields >> running >> waiting;
  return (running + waiting) / 1e9;
}

/// The CPUs of a kernel CPU list ("0-3,8"); empty for text that is none.
inline std::set<int> CpusOfList(const std::string& list) {
  std::set<int> cpus;
  std::istringstream ranges(list);
  for (std::string range; std::getline(ranges, range, ',');) {
    int first = 0, last = 0;
    char dash = 0;
    std::istringstream bounds(range);
    if (!(bounds >> first)) return {};
    last = bounds >> dash >> last && dash == '-' ? last : first;
    for (int cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
  }
  return cpus;
}

/// The seconds /proc/stat (its text `proc_stat`) counts CPU `cpu` as stolen
/// by the hypervisor: the eighth value of its line, in USER_HZ ticks, which
/// the kernel keeps at 100 a second for user space. 0 when there is no line.
inline double StealSeconds(const std::string& proc_stat, int cpu) {
  std::istringstream lines(proc_stat);
  const std::string name = "cpu" + std::to_string(cpu);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first != name) continue;
    double value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
    }
    return value / 100;
  }
  return 0;
}

/// A reading of one process: its runnable seconds, the steal seconds of the
/// CPU it is pinned to, and a monotonic clock, in seconds.
struct BusySample {
  double runnable = 0;
  double steal = 0;
  double clock = 0;
};

/// The share of a window that a process was running or waiting on a run
/// queue, of the time its CPU was there to run it: runnable ÷ (wall − steal).
/// About 1 for a process that waits for nothing but its CPU, however busy the
/// machine and however much its host takes away; near 0 for one that blocks.
/// Reads `sample()` until the window net of steal reaches `window` seconds
/// (`wait(seconds)` sleeps between), at most 4 × `window` of wall time; NaN,
/// said on stderr, when the net window stays below half of `window`, too
/// short to judge by.
template <typename Sample, typename Wait>
double BusyShareNetOfSteal(const Sample& sample, const Wait& wait, double window) {
  const BusySample first = sample();
  BusySample last = first;
  double net = 0;
  while (net < window && last.clock - first.clock < 4 * window) {
    wait(window - net > 0.01 ? window - net : 0.01);
    last = sample();
    net = (last.clock - first.clock) - (last.steal - first.steal);
  }
  if (net < window / 2) {
    std::fprintf(stderr, "busy share: the host stole %.3f s of %.3f s, too little time left to judge by\n",
                 last.steal - first.steal, last.clock - first.clock);
    return std::numeric_limits<double>::quiet_NaN();
  }
  return (last.runnable - first.runnable) / net;
}

}  // namespace e2e

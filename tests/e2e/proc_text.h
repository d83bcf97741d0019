#pragma once

// What the end-to-end tests read from Linux's /proc texts, shared by the
// POSIX harness and the Windows one (which reads them through Wine).

#include <cstddef>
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
/// run queue: all of the time of a process that waits for nothing but a CPU.
inline double RunnableSeconds(const std::string& schedstat) {
  std::istringstream fields(schedstat);
  double running = 0, waiting = 0;
  fields >> running >> waiting;
  return (running + waiting) / 1e9;
}

}  // namespace e2e

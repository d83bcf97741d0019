/*
 * Words a failed start and searches for its program without touching the system itself: the caller
 * supplies strerror's text and the test for an executable.
 */
#include "platform/posix/launch_rules.h"

#include <cerrno>

namespace platform::posix {

std::u16string StartErrorText(int error, std::u16string system_text) {
  if (error == ENOEXEC || error == ELIBBAD) {
    return u"The specified executable is not a valid application for this OS platform.";
  }
  return system_text;
}

std::optional<std::string> FindExecutable(std::string_view file, std::string_view own_directory,
                                          std::string_view path,
                                          const std::function<bool(const std::string&)>& is_executable) {
  // An empty directory fails this test, leaving PATH alone to be searched.
  if (own_directory.starts_with('/')) {
    std::string candidate = std::string(own_directory) + std::string(file);
    if (is_executable(candidate)) return candidate;
  }
  // With file "w", "/usr/bin::/opt/" tries "/usr/bin/w", skips the empty entry, then tries
  // "/opt/w"; the last entry has no ':' and ends the loop.
  while (true) {
    const std::size_t end = path.find(':');
    const std::string_view entry = path.substr(0, end);
    if (entry.starts_with('/')) {
      std::string candidate(entry);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += file;
      if (is_executable(candidate)) return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    path.remove_prefix(end + 1);
  }
}

}  // namespace platform::posix

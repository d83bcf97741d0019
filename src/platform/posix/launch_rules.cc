#include "platform/posix/launch_rules.h"

namespace platform::posix {

std::optional<std::string> FindExecutable(std::string_view file, std::string_view own_directory,
                                          std::string_view path,
                                          const std::function<bool(const std::string&)>& is_executable) {
  if (own_directory.starts_with('/')) {
    std::string candidate = std::string(own_directory) + std::string(file);
    if (is_executable(candidate)) return candidate;
  }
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

/*
 * Finds the running executable's directory through /proc/self/exe and appends a name.
 */
#include "platform/own_path.h"

#include <unistd.h>

#include <climits>

namespace platform {

std::string BesideThisProgram(std::string_view name) {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  // readlink truncates silently, so a full buffer counts as failure: the bare name.
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::string(name);
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + std::string(name);
}

}  // namespace platform

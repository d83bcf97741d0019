#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

/// The text that explains a failed start with the errno value `error`: a
/// fixed text for files that are no program this machine runs (ENOEXEC: no
/// format the kernel loads, such as another architecture's; ELIBBAD: its
/// program interpreter is none), else `system_text`, strerror's.
std::u16string StartErrorText(int error, std::u16string system_text);

/// The path of the first executable `file` found in `own_directory` (with a
/// trailing '/', or empty for none), then in the absolute entries of `path`
/// in order. Relative and empty PATH entries, which name the current
/// directory, are skipped.
std::optional<std::string> FindExecutable(std::string_view file, std::string_view own_directory,
                                          std::string_view path,
                                          const std::function<bool(const std::string&)>& is_executable);

}  // namespace platform::posix

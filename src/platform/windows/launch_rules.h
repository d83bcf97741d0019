#pragma once

// Pure rules behind starting a worker on Windows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

/// The command line: the name between double quotes, then each argument
/// after one blank.
std::u16string CommandLine(std::u16string_view name, const std::vector<std::u16string>& arguments);

/// `argument` as one argument of a command line that the C runtime splits as
/// the Microsoft C compiler's does: as it is when it holds no blank, tab,
/// newline or double quote and is not empty; else between double quotes, each
/// quote and the backslashes before a quote or the closing one doubled up.
std::u16string QuotedArgument(std::u16string_view argument);

/// True for a path that names its place whole: a drive and a backslash
/// ("C:\x"), or a UNC path ("\\server\share").
bool IsAbsolutePath(std::u16string_view path);

/// The first existing `file` in `own_directory`, `system_directory`,
/// `windows_directory`, then the absolute entries of the PATH value `path`
/// (';'-separated, quotes around an entry allowed). The current directory and
/// relative entries are never searched.
std::optional<std::u16string> FindExecutable(std::u16string_view file, std::u16string_view own_directory,
                                             std::u16string_view system_directory,
                                             std::u16string_view windows_directory, std::u16string_view path,
                                             const std::function<bool(const std::u16string&)>& exists);

/// The system's text for `code` with its trailing blanks and controls trimmed,
/// or "Unknown error (0x...)" when there is none.
std::u16string ErrorText(std::uint32_t code, std::optional<std::u16string> system_text);

/// The text that explains a failed start with `code`: a fixed text for files
/// that are not executables for this machine, else ErrorText.
std::u16string StartErrorText(std::uint32_t code, std::optional<std::u16string> system_text);

}  // namespace platform::windows

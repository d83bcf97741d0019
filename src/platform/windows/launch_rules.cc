/*
 * Turns launch inputs into the strings a Windows process start needs, and failure codes into
 * readable text, without calling the system itself. Quoting and joining are separate steps: each
 * argument goes through QuotedArgument before CommandLine strings them together. The executable
 * search learns about the disk only through the caller's predicate, and the error functions take
 * the system's message as a parameter. Nothing here keeps state between calls.
 */
#include "platform/windows/launch_rules.h"

#include <cstdio>
#include <utility>

namespace platform::windows {
namespace {

constexpr std::uint32_t kBadExeFormat = 193;            // ERROR_BAD_EXE_FORMAT
constexpr std::uint32_t kExeMachineTypeMismatch = 216;  // ERROR_EXE_MACHINE_TYPE_MISMATCH

std::u16string Joined(std::u16string_view directory, std::u16string_view file) {
  std::u16string path(directory);
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
  path += file;
  return path;
}

}  // namespace

// Arguments are appended verbatim: one holding blanks must already be quoted, or it splits into
// several.
std::u16string CommandLine(std::u16string_view name, const std::vector<std::u16string>& arguments) {
  std::u16string line = u"\"";
  line += name;
  line += u"\"";
  for (const std::u16string& argument : arguments) {
    line += u' ';
    line += argument;
  }
  return line;
}

std::u16string QuotedArgument(std::u16string_view argument) {
  // An empty argument must take the quoted path and become "", or it would vanish from the command
  // line.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string quoted = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each is doubled,
    // and one more escapes the quote itself.
    quoted.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(backslashes * 2, u'\\');
  quoted += u'"';
  return quoted;
}

bool IsAbsolutePath(std::u16string_view path) {
  const auto is_separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (path.size() >= 3 && path[1] == u':' && is_separator(path[2])) {
    const char16_t drive = path[0];
    return (drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z');
  }
  // The third character must not be a separator, so \\\x is refused.
  return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
}

std::optional<std::u16string> FindExecutable(std::u16string_view file, std::u16string_view own_directory,
                                             std::u16string_view system_directory,
                                             std::u16string_view windows_directory, std::u16string_view path,
                                             const std::function<bool(const std::u16string&)>& exists) {
  std::vector<std::u16string_view> directories = {own_directory, system_directory, windows_directory};
  while (true) {
    const std::size_t end = path.find(u';');
    std::u16string_view entry = path.substr(0, end);
    // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"')
      entry = entry.substr(1, entry.size() - 2);
    directories.push_back(entry);
    if (end == std::u16string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  for (const std::u16string_view directory : directories) {
    // This also drops the empty entries that an empty PATH or a doubled semicolon yields.
    if (!IsAbsolutePath(directory)) continue;
    std::u16string candidate = Joined(directory, file);
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::u16string ErrorText(std::uint32_t code, std::optional<std::u16string> system_text) {
  if (system_text) {
    while (!system_text->empty() && system_text->back() <= u' ') system_text->pop_back();
    // Text that was all blanks falls through to the number: code 193 gives "Unknown error (0xc1)".
    if (!system_text->empty()) return *system_text;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
  std::u16string text = u"Unknown error (0x";
  for (const char* c = hex; *c != '\0'; ++c) text += static_cast<char16_t>(*c);
  text += u")";
  return text;
}

std::u16string StartErrorText(std::uint32_t code, std::optional<std::u16string> system_text) {
  if (code == kBadExeFormat || code == kExeMachineTypeMismatch) {
    return u"The specified executable is not a valid application for this OS platform.";
  }
  return ErrorText(code, std::move(system_text));
}

}  // namespace platform::windows

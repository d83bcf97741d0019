#pragma once

// Reading the kernel's text files under a root, for the watch's rules: white
// space trimmed, whole integers, fields and numbered folder entries.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::posix {

/// `text` without the ASCII white space around it.
std::string_view Trim(std::string_view text);

/// A whole decimal integer, white space around it set aside.
template <typename Integer>
std::optional<Integer> ParseInteger(std::string_view text) {
  text = Trim(text);
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The fields of a text separated by runs of `separator`.
std::vector<std::string_view> Fields(std::string_view text, char separator);

/// The entries of a folder whose names start with `prefix` (and end with
/// `suffix`), ordered by the number between ("hwmon2" before "hwmon10");
/// names without one are left out.
std::vector<std::pair<std::int64_t, std::string>> Numbered(const std::string& folder, std::string_view prefix,
                                                           std::string_view suffix = {});

}  // namespace platform::posix

#include "platform/posix/kernel_files.h"

#include <algorithm>
#include <filesystem>

#include "ascii.h"

namespace platform::posix {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Fields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::vector<std::pair<std::int64_t, std::string>> Numbered(const std::string& folder, std::string_view prefix,
                                                           std::string_view suffix) {
  std::vector<std::pair<std::int64_t, std::string>> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
      continue;
    const auto number = ParseInteger<std::int64_t>(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (number && *number >= 0) entries.emplace_back(*number, name);
  }
  std::ranges::sort(entries);
  return entries;
}

}  // namespace platform::posix

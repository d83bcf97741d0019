#include "platform/windows/path_rules.h"

namespace platform::windows {
namespace {

// The shortest length limit of a plain path: CreateDirectoryW's, MAX_PATH
// less room for an 8.3 name.
constexpr std::size_t kPlainLimit = 248;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

std::u16string ExtendedLength(std::u16string_view full) {
  if (full.size() < kPlainLimit || full.starts_with(u"\\\\?\\") || full.starts_with(u"\\\\.\\"))
    return std::u16string(full);
  if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1]))
    return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
  return u"\\\\?\\" + std::u16string(full);
}

bool IsDevicePath(std::u16string_view full) {
  if (full.starts_with(u"\\\\.\\")) return true;
  if (!full.starts_with(u"\\\\?\\")) return false;
  // "\\?\C:\..." and "\\?\UNC\..." are files; anything else names an object.
  const std::u16string_view rest = full.substr(4);
  const bool drive = rest.size() >= 2 && rest[1] == u':';
  return !drive && !rest.starts_with(u"UNC\\");
}

FolderAndName SplitFolder(std::u16string_view full) {
  const std::size_t slash = full.find_last_of(u"\\/");
  if (slash == std::u16string_view::npos) return {u"", std::u16string(full)};
  return {std::u16string(full.substr(0, slash + 1)), std::u16string(full.substr(slash + 1))};
}

std::u16string WithExecutableExtension(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/:");
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.find(u'.') != std::u16string_view::npos) return std::u16string(path);
  return std::u16string(path) + u".exe";
}

}  // namespace platform::windows

/*
 * Builds the path of an executable in the running program's own directory, or its bare file name
 * when Windows cannot tell that directory.
 */
#include "platform/own_path.h"

#include <windows.h>

#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {

std::string BesideThisProgram(std::string_view name) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string(name) + ".exe";
    // A path that was cut short returns the full buffer size, so only a smaller length is
    // complete.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::u16string directory =
      windows::FromWide(std::wstring_view(path).substr(0, path.find_last_of(L"\\/") + 1));
  return utf8::ToBytes(directory) + std::string(name) + ".exe";
}

}  // namespace platform

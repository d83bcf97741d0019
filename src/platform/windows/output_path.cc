// Implementation here must contain only Win32 code.

#include "platform/output_path.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cwctype>

#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {
namespace {

using windows::ErrorFromCode;
using windows::Wide;

std::wstring WidePath(const std::string& path) { return Wide(utf8::FromBytes(path)); }

std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length > full.size()) {
    full.resize(length);
    length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  }
  if (length == 0) return path;
  full.resize(length);
  return full;
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
}

}  // namespace

std::variant<OutputPlace, OsError> InspectOutput(const std::string& path) {
  OutputPlace place;
  place.target = path;
  const std::wstring full = FullPath(WidePath(path));
  std::wstring folded = full;
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(c));  // NTFS compares names without case
  place.identity = utf8::ToBytes(windows::FromWide(folded));
  // A device (NUL, CON) is written as it is.
  if (full.starts_with(L"\\\\.\\")) {
    place.exists = true;
    return place;
  }
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ErrorFromCode(ERROR_DIRECTORY);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return ErrorFromCode(ERROR_ACCESS_DENIED);
    place.exists = true;
    place.regular = true;
  } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
    return ErrorFromCode(error);
  }
  const DWORD folder = GetFileAttributesW(FolderOf(full).c_str());
  place.folder_writable = folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!place.exists && !place.folder_writable) return ErrorFromCode(ERROR_PATH_NOT_FOUND);
  return place;
}

std::variant<std::FILE*, OsError> OpenForWriting(const std::string& path, bool fresh) {
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (fresh ? _O_EXCL : _O_TRUNC);
  const int fd = _wopen(WidePath(path).c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return ErrorFromCode(_doserrno);  // the CRT keeps the system's code there
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    _close(fd);
    return ErrorFromCode(ERROR_NOT_ENOUGH_MEMORY);
  }
  return stream;
}

std::optional<OsError> MoveIntoPlace(const std::string& from, const std::string& to) {
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return ErrorFromCode(GetLastError());
  }
  return std::nullopt;
}

bool CutBack(std::FILE* file, std::uint64_t size) {
  return _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0;
}

void RemoveFile(const std::string& path) { DeleteFileW(WidePath(path).c_str()); }

std::int64_t ThisProcessId() { return GetCurrentProcessId(); }

}  // namespace platform

// Implementation here must contain only Win32 code.

#include "platform/output_path.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <string>

#include "platform/windows/path_rules.h"
#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {
namespace {

using windows::ErrorFromCode;
using windows::FromWide;
using windows::Owned;
using windows::Wide;

// How long a target held open by another process (an antivirus scan, an
// indexer, a reader of the metrics file) is waited for, and how often it is
// tried again in that time.
constexpr DWORD kHeldWaitMilliseconds = 2000;
constexpr DWORD kHeldRetryMilliseconds = 50;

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

// `path` (UTF-8) as every file call takes it: whole, and in the long form
// where it is too long for a plain one.
std::wstring FilePath(const std::string& path) {
  return Wide(windows::ExtendedLength(FromWide(FullPath(Wide(utf8::FromBytes(path))))));
}

std::wstring Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  for (std::size_t i = size; i-- > 0;) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// The same for every spelling of one existing file or folder (a long path,
// an 8.3 name, another case): its volume and file id. Empty when it cannot
// be opened to tell.
std::wstring IdOf(const std::wstring& path) {
  const Owned file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return {};
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) {
    return Hex(reinterpret_cast<const unsigned char*>(&id.VolumeSerialNumber), sizeof id.VolumeSerialNumber) +
           L":" + Hex(id.FileId.Identifier, sizeof id.FileId.Identifier);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return {};
  const ULONGLONG index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return Hex(reinterpret_cast<const unsigned char*>(&info.dwVolumeSerialNumber),
             sizeof info.dwVolumeSerialNumber) +
         L":" + Hex(reinterpret_cast<const unsigned char*>(&index), sizeof index);
}

// A name as the file system compares it: without case, by the system's
// uppercase table ("résumé" and "RÉSUMÉ" alike).
std::wstring Folded(const std::wstring& name) {
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(),
                                 static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return name;
  std::wstring upper(static_cast<std::size_t>(size), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(), static_cast<int>(name.size()),
                upper.data(), size, nullptr, nullptr, 0);
  return upper;
}

// Whether `folder` takes a new file: one is made there and removed, as the
// soak's own would be; the error code when it is refused.
DWORD ProbeFolder(const std::wstring& folder) {
  const std::wstring probe = folder + L".heatspindle-soak-probe-" + std::to_wstring(GetCurrentProcessId());
  const Owned file(CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                               nullptr));
  return file ? ERROR_SUCCESS : GetLastError();
}

// The error that opening an existing file for writing meets, without
// changing it; a file that another process holds shut is not refused here.
DWORD ProbeFile(const std::wstring& path) {
  const Owned file(CreateFileW(path.c_str(), FILE_WRITE_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? ERROR_SUCCESS : error;
}

bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

}  // namespace

std::variant<OutputPlace, OsError> InspectOutput(const std::string& path) {
  OutputPlace place;
  place.target = path;
  const std::wstring full = FullPath(Wide(utf8::FromBytes(path)));
  // A device (NUL, CON) is written as it is.
  if (windows::IsDevicePath(FromWide(full))) {
    std::wstring folded = full;
    for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(c));
    place.identity = utf8::ToBytes(FromWide(folded));
    place.exists = true;
    return place;
  }
  const std::wstring file = Wide(windows::ExtendedLength(FromWide(full)));
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ErrorFromCode(ERROR_DIRECTORY);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return ErrorFromCode(ERROR_ACCESS_DENIED);
    if (const DWORD error = ProbeFile(file); error != ERROR_SUCCESS) return ErrorFromCode(error);
    place.exists = true;
    place.regular = true;
  } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
    return ErrorFromCode(error);
  }
  const windows::FolderAndName split = windows::SplitFolder(FromWide(file));
  const std::wstring folder = Wide(split.folder);
  const DWORD folder_attributes = GetFileAttributesW(folder.c_str());
  const bool folder_there =
      folder_attributes != INVALID_FILE_ATTRIBUTES && (folder_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  place.folder_writable = folder_there;
  if (!place.exists) {
    if (!folder_there) return ErrorFromCode(ERROR_PATH_NOT_FOUND);
    // Found now, before anything starts, rather than hours later at the
    // end. (Where an existing file's folder takes no temporary file, the
    // file is written in place.)
    if (const DWORD refused = ProbeFolder(folder); refused != ERROR_SUCCESS) return ErrorFromCode(refused);
  }

  // An existing file is told by its id; a new one by its folder's and its
  // name as the file system folds it.
  std::wstring identity = place.exists ? IdOf(file) : IdOf(folder);
  if (!identity.empty() && !place.exists) identity += L"\\" + Folded(Wide(split.name));
  if (identity.empty()) {
    identity = full;
    for (wchar_t& c : identity) c = static_cast<wchar_t>(std::towlower(c));
  }
  place.identity = utf8::ToBytes(FromWide(identity));
  return place;
}

std::variant<std::FILE*, OsError> OpenForWriting(const std::string& path, bool fresh) {
  // A temporary file is made hidden, and whole: no other process's, no
  // earlier one.
  Owned handle(CreateFileW(FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           fresh ? CREATE_NEW : CREATE_ALWAYS,
                           fresh ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return ErrorFromCode(GetLastError());
  // A device is opened as it is: CREATE_ALWAYS empties only a file.
  const HANDLE raw = handle.release();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(raw), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(raw);
    return ErrorFromCode(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    _close(fd);
    return ErrorFromCode(ERROR_NOT_ENOUGH_MEMORY);
  }
  return stream;
}

std::optional<MoveRefusal> MoveIntoPlace(const std::string& from, const std::string& to) {
  const std::wstring source = FilePath(from);
  const std::wstring target = FilePath(to);
  // Seen once it is in place, and where it is kept.
  const DWORD attributes = GetFileAttributesW(source.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0) {
    const DWORD shown = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW(source.c_str(), shown != 0 ? shown : FILE_ATTRIBUTE_NORMAL);
  }
  const ULONGLONG deadline = GetTickCount64() + kHeldWaitMilliseconds;
  for (;;) {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
      return std::nullopt;
    const DWORD error = GetLastError();
    if (!HeldByAnother(error) || GetTickCount64() >= deadline) return MoveRefusal{ErrorFromCode(error), true};
    Sleep(kHeldRetryMilliseconds);
  }
}

bool CutBack(std::FILE* file, std::uint64_t size) {
  return _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0;
}

void RemoveFile(const std::string& path) { DeleteFileW(FilePath(path).c_str()); }

std::int64_t ThisProcessId() { return GetCurrentProcessId(); }

}  // namespace platform

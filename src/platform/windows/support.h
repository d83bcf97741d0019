#pragma once

// Plumbing shared by the Windows platform files: owned handles, wide
// strings, errors as values, and lines written in a code page without
// look-alikes.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.h"

namespace platform::windows {

// UTF-16 between the program's text and Win32's wide strings: on Windows both
// are 16-bit code units, so this is a copy, not a conversion.
/// A handle, closed when dropped: every HANDLE the platform files open is
/// held by one, so that no early return leaks it. Null and
/// INVALID_HANDLE_VALUE (what CreateToolhelp32Snapshot and CreateFile give
/// on failure) hold nothing; a pseudo-handle such as GetCurrentProcess()'s
/// is never given to one.
class Owned {
 public:
  explicit Owned(HANDLE handle = nullptr) : handle_(handle) {}
  Owned(Owned&& other) noexcept : handle_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.release();
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Close(); }

  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  /// Where a call that makes a handle writes it; the handle held before is closed.
  HANDLE* out() {
    Close();
    return &handle_;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  void Close() {
    if (*this) CloseHandle(handle_);
    handle_ = nullptr;
  }
  HANDLE handle_;
};

/// A handle kept in a neutral header's std::intptr_t, and back.
inline HANDLE AsHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
inline std::intptr_t AsNative(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

inline std::wstring Wide(std::u16string_view text) { return {text.begin(), text.end()}; }

inline std::u16string FromWide(std::wstring_view text) { return {text.begin(), text.end()}; }

/// The system's message text for an error code, untrimmed; none if it has none.
std::optional<std::u16string> SystemMessage(std::uint32_t code);

/// The OsError for an error code, its text trimmed.
OsError ErrorFromCode(std::uint32_t code);

/// Writes `text` and CR LF to the standard handle `which` (1 output, 2 error)
/// in one write, in the console's output code page; dropped when it cannot be
/// written, and then the error code returned (0: written, or no such handle).
std::uint32_t WriteLineTo(int which, std::u16string_view text);

/// The same without the line end.
std::uint32_t WriteTextTo(int which, std::u16string_view text);

/// The WideCharToMultiByte flags that turn best fit off for `code_page`:
/// WC_NO_BEST_FIT_CHARS, or 0 for the pages that refuse every flag (UTF-8,
/// UTF-7, GB18030, HZ, ISO-2022, ISCII, Symbol).
std::uint32_t NoBestFitFlags(std::uint32_t code_page);

/// `text` in `code_page`, each character it cannot show exactly (a surrogate
/// pair as one) as one '?'; ToAscii(text) when the page cannot be written at
/// all.
std::string ToCodePage(std::u16string_view text, std::uint32_t code_page);

/// `text` in ASCII, each other character (a surrogate pair as one) as one '?'.
std::string ToAscii(std::u16string_view text);

}  // namespace platform::windows

// Line output on Windows: the console's output code page, CR LF, WriteFile.

#include "platform/console.h"

#include <windows.h>

#include "platform/windows/system.h"
#include "platform/windows/text.h"

namespace platform {
namespace windows {

void WriteLineTo(int which, std::u16string_view text) {
  const HANDLE handle = GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::wstring line = Wide(text);
  line += L"\r\n";
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetACP();  // no console
  const int wide_length = static_cast<int>(line.size());
  const int size = WideCharToMultiByte(code_page, 0, line.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, line.data(), wide_length, bytes.data(), size, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace windows

std::u16string_view LineEnd() { return u"\r\n"; }

void WriteLine(std::u16string_view text) { windows::WriteLineTo(1, text); }

}  // namespace platform

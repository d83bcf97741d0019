// Line output on Windows: the console's output code page, CR LF, WriteFile.

#include "platform/console.h"

#include <windows.h>

#include "platform/windows/support.h"

namespace platform {

std::u16string_view LineEnd() { return u"\r\n"; }

void WriteLine(std::u16string_view text) { windows::WriteLineTo(1, text); }

void WriteText(std::u16string_view text) { windows::WriteTextTo(1, text); }

bool TerminalTakesControlSequences() {
  // conhost interprets escape sequences only for a program that asks; an
  // older one refuses, and the caller then redraws with spaces.
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == FALSE)
    return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

bool OutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

}  // namespace platform

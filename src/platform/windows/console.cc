// Line output on Windows: the console's output code page, CR LF, WriteFile.

#include "platform/console.h"

#include <windows.h>

#include <cstdint>

#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {

namespace {

// The error code of the first write to standard output that failed; 0: none.
std::uint32_t first_error = 0;

void Keep(std::uint32_t error) {
  if (first_error == 0) first_error = error;
}

}  // namespace

std::u16string_view LineEnd() { return u"\r\n"; }

void WriteLine(std::u16string_view text) { Keep(windows::WriteLineTo(1, text)); }

void WriteText(std::u16string_view text) { Keep(windows::WriteTextTo(1, text)); }

void WriteErrorLine(std::string_view line) { windows::WriteLineTo(2, utf8::FromBytes(line)); }

std::optional<OsError> StandardOutputError() {
  if (first_error == 0) return std::nullopt;
  return windows::ErrorFromCode(first_error);
}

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

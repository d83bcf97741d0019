// Line output on POSIX: UTF-8 lines, LF line ends, written with write(2).

#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/posix/support.h"
#include "utf8.h"

namespace platform {

namespace {

// The errno value of the first write to standard output that failed; 0: none.
int first_error = 0;

void Write(const std::string& bytes) {
  const int error = posix::WriteAll(STDOUT_FILENO, bytes);
  if (first_error == 0) first_error = error;
}

}  // namespace

std::u16string_view LineEnd() { return u"\n"; }

void WriteLine(std::u16string_view text) { Write(utf8::ToBytes(text) + '\n'); }

void WriteText(std::u16string_view text) { Write(utf8::ToBytes(text)); }

void WriteErrorLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::optional<OsError> StandardOutputError() {
  if (first_error == 0) return std::nullopt;
  return posix::ErrorFromErrno(first_error);
}

bool TerminalTakesControlSequences() { return true; }

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace platform

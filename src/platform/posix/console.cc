// Line output on POSIX: UTF-8 lines, LF line ends, written with write(2).

#include "platform/console.h"

#include <unistd.h>

#include <string>

#include "platform/posix/support.h"
#include "utf8.h"

namespace platform {

std::u16string_view LineEnd() { return u"\n"; }

void WriteLine(std::u16string_view text) {
  std::string bytes = utf8::ToBytes(text);
  bytes += '\n';
  posix::WriteAll(STDOUT_FILENO, bytes);
}

void WriteText(std::u16string_view text) { posix::WriteAll(STDOUT_FILENO, utf8::ToBytes(text)); }

bool TerminalTakesControlSequences() { return true; }

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace platform

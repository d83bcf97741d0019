// Line output on POSIX: UTF-8 lines, LF line ends, written with write(2).

#include "platform/console.h"

#include <unistd.h>

#include <string>

#include "platform/posix/fd_write.h"
#include "platform/posix/text.h"

namespace platform {

std::u16string_view LineEnd() { return u"\n"; }

void WriteLine(std::u16string_view text) {
  std::string bytes = posix::ToBytes(text);
  bytes += '\n';
  posix::WriteAll(STDOUT_FILENO, bytes);
}

}  // namespace platform

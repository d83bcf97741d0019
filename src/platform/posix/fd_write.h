#pragma once

#include <string_view>

namespace platform::posix {

/// Writes all of `bytes` to `fd`, retrying short writes. Gives up silently on
/// any error; a pipe without reader gives EPIPE here instead of killing the
/// process with SIGPIPE.
void WriteAll(int fd, std::string_view bytes);

}  // namespace platform::posix

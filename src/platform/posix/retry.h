#pragma once

#include <cerrno>

namespace platform::posix {

/// Calls `call` until it fails with anything but EINTR, or succeeds; gives
/// its last result. For the calls that report failure as -1 and errno.
template <typename Call>
auto RetryAfterSignal(Call&& call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace platform::posix

#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// An operating-system failure: the OS's own error code and its message text.
struct OsError {
  std::int64_t code = 0;
  std::u16string message;
};

}  // namespace platform

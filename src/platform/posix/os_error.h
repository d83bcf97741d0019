#pragma once

#include "platform/os_error.h"

namespace platform::posix {

/// The OsError for an errno value, with strerror's text.
OsError ErrorFromErrno(int error);

}  // namespace platform::posix

/*
 * Pairs an errno value with strerror's text, converted by FromBytes.
 */
#include "platform/posix/os_error.h"

#include <cstring>

#include "platform/posix/text.h"

namespace platform::posix {

OsError ErrorFromErrno(int error) { return {error, FromBytes(std::strerror(error))}; }

}  // namespace platform::posix

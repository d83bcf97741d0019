// The OS random source on Windows: BCryptGenRandom with the system's RNG.

#include "platform/random.h"

#include <windows.h>
// bcrypt.h needs the types of windows.h
#include <bcrypt.h>

namespace platform {

void PrepareRandom() {}  // BCryptGenRandom needs nothing readied

bool FillRandom(RandomBlock& block) {
  return BCryptGenRandom(nullptr, block.data(), static_cast<ULONG>(block.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace platform

// The OS random source on Windows: BCryptGenRandom with the system's RNG.

#include "platform/random.h"

#include <bcrypt.h>
#include <windows.h>

namespace platform {

void PrepareRandom() {}  // BCryptGenRandom needs nothing readied

bool FillRandom(RandomBlock& block) {
  return BCryptGenRandom(nullptr, block.data(), static_cast<ULONG>(block.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace platform

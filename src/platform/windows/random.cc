// The OS random source on Windows: BCryptGenRandom with the system's RNG.

#include <windows.h>

#include <bcrypt.h>

#include "platform/random.h"

namespace platform {

bool FillRandom(RandomBlock& block) {
  return BCryptGenRandom(nullptr, block.data(), static_cast<ULONG>(block.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) ==
         0;
}

}  // namespace platform

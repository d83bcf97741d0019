// The OS random source on Linux: getrandom(2).

#include "platform/random.h"

#include <sys/random.h>

namespace platform {

bool FillRandom(RandomBlock& block) {
  return getrandom(block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
}

}  // namespace platform

// The OS random source on Linux: one 32-byte request per pass, through the
// kernel's vDSO getrandom where the kernel offers it (Linux 6.11 and later on
// x86-64), else getrandom(2).

#include "platform/random.h"

#include <sys/random.h>

#include "platform/posix/vdso_random.h"

namespace platform {
namespace {

// Filled once, by PrepareRandom, before the load loop; read by every pass.
posix::VdsoRequest g_vdso;

}  // namespace

void PrepareRandom() {
  if (const auto request = posix::ReadyVdsoRequest()) g_vdso = *request;
}

bool FillRandom(RandomBlock& block) {
  if (g_vdso.function != nullptr) {
    return g_vdso.function(block.data(), block.size(), 0, g_vdso.state, g_vdso.state_size) ==
           static_cast<ssize_t>(block.size());
  }
  return getrandom(block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
}

}  // namespace platform

// The OS random source on Linux: one 32-byte request per pass, through the
// kernel's vDSO getrandom where the kernel offers it (Linux 6.11 and later on
// x86-64), else getrandom(2).

#include "platform/random.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/random_path.h"
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace platform {
namespace {

// ssize_t __vdso_getrandom(void* buffer, size_t length, unsigned int flags,
//                          void* opaque_state, size_t opaque_length)
using VdsoGetrandom = ssize_t (*)(void*, std::size_t, unsigned int, void*, std::size_t);

// What the vDSO tells about its per-thread state (struct vgetrandom_opaque_params).
struct VdsoParameters {
  std::uint32_t size_of_opaque_state;
  std::uint32_t mmap_prot;
  std::uint32_t mmap_flags;
  std::uint32_t reserved[13];
};

// Filled once, by PrepareRandom, before the load loop; read by every pass.
VdsoGetrandom g_vdso = nullptr;
void* g_vdso_state = nullptr;
std::size_t g_vdso_state_size = 0;

// glibc 2.41 and later send getrandom(2) through the vDSO themselves.
bool LibcUsesVdso() {
#if defined(__GLIBC__)
  const char* version = gnu_get_libc_version();
  char* rest = nullptr;
  const long major = std::strtol(version, &rest, 10);
  const long minor = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
  return major > 2 || (major == 2 && minor >= 41);
#else
  return false;
#endif
}

VdsoGetrandom FindVdsoGetrandom() {
#if defined(__GLIBC__)
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (vdso == nullptr) return nullptr;
  return reinterpret_cast<VdsoGetrandom>(dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6"));
#else
  return nullptr;
#endif
}

}  // namespace

void PrepareRandom() {
  posix::RandomFindings found;
  found.libc_already_uses_vdso = LibcUsesVdso();
  const VdsoGetrandom vdso = found.libc_already_uses_vdso ? nullptr : FindVdsoGetrandom();
  found.symbol_found = vdso != nullptr;
  VdsoParameters parameters{};
  if (found.symbol_found) {
    found.parameters_read =
        vdso(nullptr, 0, 0, &parameters, ~std::size_t{0}) == 0 && parameters.size_of_opaque_state > 0;
  }
  void* state = MAP_FAILED;
  std::size_t size = 0;
  if (found.parameters_read) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size = (parameters.size_of_opaque_state + page - 1) / page * page;
    state = mmap(nullptr, size, static_cast<int>(parameters.mmap_prot),
                 static_cast<int>(parameters.mmap_flags), -1, 0);
    found.state_mapped = state != MAP_FAILED;
  }
  if (posix::ChooseRandomPath(found) == posix::RandomPath::kVdso) {
    g_vdso = vdso;
    g_vdso_state = state;
    g_vdso_state_size = parameters.size_of_opaque_state;
  } else if (state != MAP_FAILED) {
    munmap(state, size);
  }
}

posix::RandomPath posix::CurrentRandomPath() {
  return g_vdso != nullptr ? RandomPath::kVdso : RandomPath::kSystemCall;
}

bool FillRandom(RandomBlock& block) {
  if (g_vdso != nullptr) {
    return g_vdso(block.data(), block.size(), 0, g_vdso_state, g_vdso_state_size) ==
           static_cast<ssize_t>(block.size());
  }
  return getrandom(block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
}

}  // namespace platform

/*
 * Looks up the kernel's user-mode random function and maps the state it works on, giving no
 * request when a step fails. ReadyVdsoRequest drives this: unless the C library takes that way
 * itself, the function found goes to MapVdsoRequest, which notes each step in the findings. Those
 * findings set the path CurrentRandomPath reports, which is the system call until then.
 */
#include "platform/posix/vdso_random.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace platform::posix {
namespace {

RandomPath g_path = RandomPath::kSystemCall;

// glibc 2.41 and later send getrandom(2) through the vDSO themselves.
bool LibcUsesVdso() {
#if defined(__GLIBC__)
  const char* version = gnu_get_libc_version();
  char* rest = nullptr;
  const long major = std::strtol(version, &rest, 10);
  // Compared as whole numbers, not a decimal: "2.5" gives minor 5, below 41.
  const long minor = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
  return major > 2 || (major == 2 && minor >= 41);
#else
  return false;
#endif
}

}  // namespace

VdsoGetrandom FindVdsoGetrandom() {
#if defined(__GLIBC__)
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (vdso == nullptr) return nullptr;
  return reinterpret_cast<VdsoGetrandom>(dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6"));
#else
  return nullptr;
#endif
}

std::optional<VdsoRequest> MapVdsoRequest(VdsoGetrandom function, RandomFindings& found) {
  found.symbol_found = function != nullptr;
  if (!found.symbol_found) return std::nullopt;
  VdsoParameters parameters{};
  // A null buffer with a state size of all ones asks for the parameters instead of random bytes.
  found.parameters_read =
      function(nullptr, 0, 0, &parameters, ~std::size_t{0}) == 0 && parameters.size_of_opaque_state > 0;
  if (!found.parameters_read) return std::nullopt;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
  const std::size_t size = (parameters.size_of_opaque_state + page - 1) / page * page;
  void* state = mmap(nullptr, size, static_cast<int>(parameters.mmap_prot),
                     static_cast<int>(parameters.mmap_flags), -1, 0);
  found.state_mapped = state != MAP_FAILED;
  if (!found.state_mapped) return std::nullopt;
  // Carries the size the function reported, not the rounded length of the mapping.
  return VdsoRequest{function, state, parameters.size_of_opaque_state};
}

std::optional<VdsoRequest> ReadyVdsoRequest() {
  RandomFindings found;
  found.libc_already_uses_vdso = LibcUsesVdso();
  const auto request =
      found.libc_already_uses_vdso ? std::nullopt : MapVdsoRequest(FindVdsoGetrandom(), found);
  // The rule takes the vDSO exactly when every step gave a request, whose
  // state then stays mapped for the life of the process.
  g_path = ChooseRandomPath(found);
  return request;
}

RandomPath CurrentRandomPath() { return g_path; }

}  // namespace platform::posix

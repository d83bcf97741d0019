#pragma once

// The kernel's getrandom in the vDSO (Linux 6.11 and later on x86-64): a
// request made in user mode, with a state that the caller maps for it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/posix/random_rules.h"

namespace platform::posix {

// ssize_t __vdso_getrandom(void* buffer, size_t length, unsigned int flags,
//                          void* opaque_state, size_t opaque_length)
using VdsoGetrandom = ssize_t (*)(void*, std::size_t, unsigned int, void*, std::size_t);

/// What the vDSO tells about its per-thread state (struct vgetrandom_opaque_params).
struct VdsoParameters {
  std::uint32_t size_of_opaque_state;
  std::uint32_t mmap_prot;
  std::uint32_t mmap_flags;
  std::uint32_t reserved[13];
};

/// The vDSO's function, or null where the kernel offers none.
VdsoGetrandom FindVdsoGetrandom();

/// A request ready to be made: the function and a state mapped for it.
struct VdsoRequest {
  VdsoGetrandom function = nullptr;
  void* state = nullptr;
  std::size_t state_size = 0;  // as the function takes it
};

/// The request for `function`: its parameters read and its state mapped as
/// they say, each step noted in `found`; none when a step fails.
std::optional<VdsoRequest> MapVdsoRequest(VdsoGetrandom function, RandomFindings& found);

/// This process's request where the path rule chooses the vDSO (the C
/// library does not take it already and every step succeeds); none for the
/// system call. Remembered for CurrentRandomPath.
std::optional<VdsoRequest> ReadyVdsoRequest();

/// The path the readying chose: the system call until then.
RandomPath CurrentRandomPath();

}  // namespace platform::posix

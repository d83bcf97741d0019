#pragma once

// Which way a worker's 32-byte requests take to the kernel's random source.

namespace platform::posix {

enum class RandomPath {
  kVdso,        // the kernel's vDSO function, in user mode
  kSystemCall,  // getrandom(2)
};

/// What a worker found when it readied its random source.
struct RandomFindings {
  bool libc_already_uses_vdso = false;  // then getrandom(2) of the C library is the fast path
  bool symbol_found = false;            // __vdso_getrandom, version LINUX_2.6
  bool parameters_read = false;         // the query for the state's size, protection and flags
  bool state_mapped = false;            // the state, mapped as the query said
};

/// The vDSO where every step towards it succeeded and the C library does not
/// take it already; otherwise the system call, for good.
constexpr RandomPath ChooseRandomPath(const RandomFindings& found) {
  const bool vdso_ready = found.symbol_found && found.parameters_read && found.state_mapped;
  return vdso_ready && !found.libc_already_uses_vdso ? RandomPath::kVdso : RandomPath::kSystemCall;
}

}  // namespace platform::posix

#pragma once

// Which processor the kernel means by each processor index: its CPU number,
// package, core, SMT siblings and kind of core, read from sysfs under a given
// root ("" on a real machine, a fixture tree in the tests). Pure apart from
// reading files under the root.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/load_watch.h"

namespace platform::posix {

/// The identities of `indices` under `root`/sys, where index i names the
/// kernel CPU `numbered`[i] (CPU i when `numbered` is unknown; an index past
/// it names none and has only its index). Siblings come from core_cpus_list
/// (thread_siblings_list before Linux 5.7), mapped back to indices. The kind
/// of core: the PMU that lists the CPU on Intel hybrid (cpu_core, cpu_atom),
/// else on Arm its cpu_capacity and the part number of its MIDR_EL1, left out
/// when every online CPU reads the same.
std::vector<CpuIdentity> CpuIdentitiesAt(const std::string& root, const std::vector<std::int32_t>& indices,
                                         const std::optional<std::vector<int>>& numbered);

}  // namespace platform::posix

#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What tells one run of the soak from another after the fact: the boot it
// ran in and its process, as a later soak finds them in its report; and what
// keeps that report whole on the disk through a reset.

/// This boot of the machine: Linux's boot id (/proc/sys/kernel/random/boot_id);
/// Windows' boot time, in whole seconds since 1970 ("1767225600"). Empty
/// where it cannot be read.
std::string BootId();

/// Whether `recorded`, a BootId read earlier, names this boot. Linux: the
/// same id. Windows: a boot time within a few seconds of this boot's (the
/// wall clock moves it by its adjustments; another boot is later by at least
/// the earlier one's run). False for an empty one.
bool IsThisBoot(std::string_view recorded);

/// When process `id` started, as the OS keeps it, to tell it from a later
/// process of the same id: Linux: clock ticks after boot (/proc/ID/stat);
/// Windows: its creation time in 100 ns since 1601. Nothing when no such
/// process runs (also when it has ended and waits to be reaped).
std::optional<std::string> ProcessStartTime(std::int64_t id);

/// Asks the OS to put what was written to `file` (flushed) on its disk: a
/// file renamed into place after it is whole there even when the machine
/// resets next. False, errno set, only when the sync failed: a file that
/// takes none (a FIFO, a device) needs none.
bool SyncToDisk(std::FILE* file);

/// The same for the folder that holds `path` (a rename in it), where the OS
/// has such a step; a failure is not told.
void SyncFolderOf(const std::string& path);

}  // namespace platform

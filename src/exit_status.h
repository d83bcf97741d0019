#pragma once

// Every exit status of the program, in one place.

#include <cstdint>

namespace exit_status {

/// "count" or "cores": every worker has ended.
inline constexpr std::int32_t kWorkersEnded = 0;
/// The help text was printed.
inline constexpr std::int32_t kHelp = 1;
/// "No valid core, exit." (254 on POSIX, 0xFFFFFFFE on Windows).
inline constexpr std::int32_t kNoValidCore = -2;
/// "No valid count, exit." (253 on POSIX, 0xFFFFFFFD on Windows).
inline constexpr std::int32_t kNoValidCount = -3;

/// A failure the program does not handle: a worker that could not be
/// started or pinned, or no memory. One line on standard error, then this
/// status at once: EX_OSERR on POSIX, and on Windows the fail-fast status
/// (STATUS_STACK_BUFFER_OVERRUN, what __fastfail ends a process with).
inline constexpr int kPosixFailFast = 71;
inline constexpr std::uint32_t kWindowsFailFast = 0xC0000409;

}  // namespace exit_status

// The boot and a process's start on Windows: the boot time (the system time
// less the tick count, which counts sleep too) and a process's creation time.

#include "platform/run_identity.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "platform/windows/support.h"

namespace platform {
namespace {

constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
// Two readings of one boot's time differ by the wall clock's adjustments in
// between; two boots differ by the first one's run, which is longer.
constexpr std::int64_t kSameBootSeconds = 5;

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::int64_t BootSeconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t up = GetTickCount64() * 10000;  // in 100 ns
  return static_cast<std::int64_t>((Ticks(now) - up - kUnixEpoch) / 10000000);
}

}  // namespace

std::string BootId() { return std::to_string(BootSeconds()); }

bool IsThisBoot(std::string_view recorded) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(recorded.data(), recorded.data() + recorded.size(), seconds);
  if (recorded.empty() || error != std::errc() || end != recorded.data() + recorded.size()) return false;
  const std::int64_t apart = seconds - BootSeconds();
  return apart <= kSameBootSeconds && apart >= -kSameBootSeconds;
}

std::optional<std::string> ProcessStartTime(std::int64_t id) {
  if (id <= 0 || id > 0xFFFFFFFF) return std::nullopt;
  const windows::Owned process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id)));
  if (!process) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return std::to_string(Ticks(created));
}

bool SyncToDisk(std::FILE* file) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  // A pipe, a console or NUL: nothing to sync.
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return true;
  if (FlushFileBuffers(handle) != 0) return true;
  errno = EIO;
  return false;
}

// NTFS writes a rename to its log at once: no step for the folder.
void SyncFolderOf(const std::string& /*path*/) {}

}  // namespace platform

#include "platform/run_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/kernel_files.h"
#include "platform/posix/support.h"

namespace platform {

std::string BootId() {
  const std::optional<std::string> text = posix::ReadWholeFile("/proc/sys/kernel/random/boot_id");
  return text ? std::string(posix::Trim(*text)) : std::string();
}

bool IsThisBoot(std::string_view recorded) {
  const std::string current = BootId();
  return !recorded.empty() && !current.empty() && recorded == current;
}

std::optional<std::string> ProcessStartTime(std::int64_t id) {
  if (id <= 0) return std::nullopt;
  // The main thread's stat, whose start is the process's: QEMU user mode
  // makes up its own process's /proc/PID/stat (a start of 0), not this one.
  const std::string pid = std::to_string(id);
  const std::optional<std::string> stat = posix::ReadWholeFile("/proc/" + pid + "/task/" + pid + "/stat");
  if (!stat) return std::nullopt;
  // The command's name, in parentheses, may hold blanks and parentheses: the
  // fields that count come after the last ')'. From there the state is the
  // first (stat's third) and the start time the twentieth (its 22nd).
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields = posix::Fields(std::string_view(*stat).substr(close + 1), ' ');
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  if (!posix::ParseInteger<std::uint64_t>(fields[19])) return std::nullopt;
  return std::string(fields[19]);
}

bool SyncToDisk(std::FILE* file) {
  if (posix::RetryAfterSignal([file] { return fsync(fileno(file)); }) == 0) return true;
  return errno == EINVAL || errno == EROFS;  // a FIFO, a device: nothing to sync
}

void SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd =
      posix::RetryAfterSignal([&folder] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  posix::RetryAfterSignal([fd] { return fsync(fd); });
  close(fd);
}

}  // namespace platform

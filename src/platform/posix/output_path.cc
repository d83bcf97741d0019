// Implementation here must contain only generic UNIX code, and Linux's statx
// where the C library has it.

#include "platform/output_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/posix/support.h"

namespace platform {
namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// A file bind-mounted over another (Kubernetes' /dev/termination-log) is the
// root of a mount; rename onto it fails with EBUSY.
bool IsMountRoot(const std::string& path, const struct stat& file) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx extended {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  // Older kernels: a mount from another file system shows in the device.
  struct stat folder {};
  return stat(FolderOf(path).c_str(), &folder) == 0 && folder.st_dev != file.st_dev;
}

// The end of a chain of symbolic links that leads nowhere yet: the file that
// writing through the link creates.
std::string DanglingTarget(std::string path) {
  struct stat link {};
  for (int hops = 0; hops < 40 && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode); ++hops) {
    std::string text(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), text.data(), text.size());
    if (length <= 0) break;
    text.resize(static_cast<std::size_t>(length));
    path = text.front() == '/' ? text : FolderOf(path) + "/" + text;
  }
  return path;
}

}  // namespace

std::variant<OutputPlace, OsError> InspectOutput(const std::string& path) {
  OutputPlace place;
  place.target = path;
  struct stat file {};
  if (stat(path.c_str(), &file) == 0) {
    if (S_ISDIR(file.st_mode)) return posix::ErrorFromErrno(EISDIR);
    if (access(path.c_str(), W_OK) != 0) return posix::ErrorFromErrno(errno);
    place.exists = true;
    place.regular = S_ISREG(file.st_mode);
    place.identity = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
    // A device or FIFO is written at the path as given (/dev/stdout is a link
    // to a pipe that has no name to resolve).
    if (!place.regular) return place;
    if (auto real = RealPath(path)) place.target = *real;
    place.mount_point = IsMountRoot(place.target, file);
  } else if (errno != ENOENT) {
    return posix::ErrorFromErrno(errno);
  } else {
    place.target = DanglingTarget(path);
  }
  const std::string folder = FolderOf(place.target);
  place.folder_writable = access(folder.c_str(), W_OK | X_OK) == 0;
  if (!place.exists) {
    if (!place.folder_writable) return posix::ErrorFromErrno(errno);
    const std::optional<std::string> real = RealPath(folder);
    if (!real) return posix::ErrorFromErrno(errno);
    const std::size_t slash = place.target.rfind('/');
    place.identity =
        *real + "/" + (slash == std::string::npos ? place.target : place.target.substr(slash + 1));
  }
  return place;
}

std::variant<std::FILE*, OsError> OpenForWriting(const std::string& path, bool fresh) {
  // Never waiting: a FIFO that nobody reads is refused at once (ENXIO) rather
  // than blocking the soak and its stop requests in open(2), and a reader that
  // stops reading makes a write fail (EAGAIN) once the pipe is full, rather
  // than hang. A regular file is not changed by it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (fresh ? O_EXCL : O_TRUNC);
  const int fd = posix::RetryAfterSignal([&] { return open(path.c_str(), flags, 0666); });
  if (fd < 0 && errno == ENXIO) return OsError{ENXIO, u"nothing reads it (a FIFO with no reader)"};
  if (fd < 0) return posix::ErrorFromErrno(errno);
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    return posix::ErrorFromErrno(error);
  }
  return stream;
}

bool CutBack(std::FILE* file, std::uint64_t size) {
  return posix::RetryAfterSignal([&] { return ftruncate(fileno(file), static_cast<off_t>(size)); }) == 0;
}

std::optional<MoveRefusal> MoveIntoPlace(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return MoveRefusal{posix::ErrorFromErrno(errno), false};
  return std::nullopt;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

std::int64_t ThisProcessId() { return getpid(); }

}  // namespace platform

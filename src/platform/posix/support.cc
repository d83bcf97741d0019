#include "platform/posix/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "utf8.h"

namespace platform::posix {

OsError ErrorFromErrno(int error) { return {error, utf8::FromBytes(std::strerror(error))}; }

// Plain read(2), not iostreams: every worker reads processor files at start,
// and a stream would set up the C++ locale machinery, which costs each worker
// hundreds of kilobytes of memory.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t length = RetryAfterSignal([&] { return read(fd, buffer, sizeof buffer); });
    if (length == 0) break;
    if (length < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(length));
  }
  close(fd);
  return text;
}

int WriteAll(int fd, std::string_view bytes) {
  // SIGPIPE is held back for the write instead of ignored, so that the
  // disposition the workers inherit stays the one this process was given.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

  int error = 0;
  while (!bytes.empty()) {
    const ssize_t written = RetryAfterSignal([&] { return write(fd, bytes.data(), bytes.size()); });
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  const bool broken_pipe = error == EPIPE;

  if (broken_pipe && !already_pending) {
    const timespec no_wait{};
    RetryAfterSignal([&] { return sigtimedwait(&pipe_only, nullptr, &no_wait); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace platform::posix

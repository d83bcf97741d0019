#pragma once

// Plumbing shared by the POSIX platform files: errors as values, calls
// retried after a signal, whole writes, and CPU sets.

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform::posix {

/// The OsError for an errno value, with strerror's text.
OsError ErrorFromErrno(int error);

/// Calls `call` until it fails with anything but EINTR, or succeeds; gives
/// its last result. For the calls that report failure as -1 and errno.
template <typename Call>
auto RetryAfterSignal(Call&& call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

/// The whole text of the file at `path`, or nothing when it cannot be opened
/// or read whole; errno then tells why (ENOENT: there is no such file).
std::optional<std::string> ReadWholeFile(const std::string& path);

/// Writes all of `bytes` to `fd`, retrying short writes. Gives up on any
/// error, whose errno value it returns (0: all written); a pipe without
/// reader gives EPIPE here instead of killing the process with SIGPIPE.
int WriteAll(int fd, std::string_view bytes);

/// A dynamically sized CPU set (CPU_ALLOC), freed when dropped.
class CpuSet {
 public:
  /// Room for CPUs 0 .. cpus-1, all clear. Throws std::bad_alloc when out of
  /// memory, as every other allocation of the program does.
  explicit CpuSet(std::size_t cpus) : set_(CPU_ALLOC(cpus)), size_(CPU_ALLOC_SIZE(cpus)) {
    if (set_ == nullptr) throw std::bad_alloc();
    CPU_ZERO_S(size_, set_);
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;
  ~CpuSet() { CPU_FREE(set_); }

  cpu_set_t* get() const { return set_; }
  /// The size in bytes, as the *_S macros and sched_{get,set}affinity take it.
  std::size_t size() const { return size_; }

 private:
  cpu_set_t* set_;
  std::size_t size_;
};

}  // namespace platform::posix

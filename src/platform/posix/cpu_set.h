#pragma once

// A dynamically sized CPU set (CPU_ALLOC), freed when dropped.

#include <sched.h>

#include <cstddef>
#include <new>

namespace platform::posix {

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

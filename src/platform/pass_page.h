#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "pass_page_layout.h"
#include "platform/os_error.h"

namespace platform {

/// The soak's side of the pass page: shared memory with one counter per
/// processor, made so that the processes the soak starts reach it (Linux: a
/// sealed memfd that they inherit; Windows: a file mapping with a random name
/// in the session's namespace). Move-only; the memory is released when the
/// last holder lets go.
class PassPage {
 public:
  /// A page with counters for processors 0 .. slot_count-1, all zero.
  static std::variant<PassPage, OsError> Create(std::int32_t slot_count);

  PassPage(PassPage&& other) noexcept;
  PassPage& operator=(PassPage&& other) noexcept;
  PassPage(const PassPage&) = delete;
  PassPage& operator=(const PassPage&) = delete;
  ~PassPage();

  std::int32_t SlotCount() const { return slot_count_; }

  /// Completed passes counted so far on processor `slot` (0 <= slot < SlotCount()),
  /// by every worker that counts there.
  std::uint64_t Passes(std::int32_t slot) const;

  /// The value of pass_page::kEnvironmentVariable that names this page to a
  /// child started with InheritableHandle() inherited.
  std::string EnvironmentValue() const;

  /// Linux: the descriptor that a child must inherit; Windows: the mapping's handle.
  std::intptr_t InheritableHandle() const { return handle_; }

 private:
  PassPage(std::intptr_t handle, void* base, std::int32_t slot_count, std::string name);
  std::intptr_t handle_ = -1;
  void* base_ = nullptr;
  std::int32_t slot_count_ = 0;
  std::string name_;  // Windows: the mapping's name; Linux: unused
};

inline PassPage::PassPage(std::intptr_t handle, void* base, std::int32_t slot_count, std::string name)
    : handle_(handle), base_(base), slot_count_(slot_count), name_(std::move(name)) {}

inline PassPage::PassPage(PassPage&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      base_(std::exchange(other.base_, nullptr)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      name_(std::move(other.name_)) {}

inline PassPage& PassPage::operator=(PassPage&& other) noexcept {
  if (this != &other) {
    const PassPage released(std::move(*this));
    handle_ = std::exchange(other.handle_, -1);
    base_ = std::exchange(other.base_, nullptr);
    slot_count_ = std::exchange(other.slot_count_, 0);
    name_ = std::move(other.name_);
  }
  return *this;
}

/// The worker's side: a cell claimed on processor `index`'s line of the
/// page that pass_page::kEnvironmentVariable names, or none when the
/// variable is unset or names anything but a page the soak made (checked by
/// its kind, its size and its header), or the page has no slot for `index`.
/// A stray or hostile value is ignored: nothing is ever written through it.
std::optional<pass_page::Claimed> AttachPassCounter(std::int32_t index);

}  // namespace platform

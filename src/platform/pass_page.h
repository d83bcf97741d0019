#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  /// A page with counters for processors 0 .. slot_count-1, all zero; `check`:
  /// whether it asks the workers to check their work.
  static std::variant<PassPage, OsError> Create(std::int32_t slot_count, bool check = true);

  PassPage(PassPage&& other) noexcept;
  PassPage& operator=(PassPage&& other) noexcept;
  PassPage(const PassPage&) = delete;
  PassPage& operator=(const PassPage&) = delete;
  ~PassPage();

  std::int32_t SlotCount() const;

  /// Completed passes counted so far on processor `slot` (0 <= slot < SlotCount()),
  /// by every worker that counts there.
  std::uint64_t Passes(std::int32_t slot) const;

  /// The check record of processor `slot` (0 <= slot < SlotCount()) so far.
  pass_page::CheckReading Checks(std::int32_t slot) const;

  /// The value of pass_page::kEnvironmentVariable that names this page to a
  /// child started with InheritableHandle() inherited.
  std::string EnvironmentValue() const;

  /// Linux: the descriptor that a child must inherit; Windows: the mapping's handle.
  std::intptr_t InheritableHandle() const;

 private:
  struct State;  // each OS's mapping of the page (its pass_page.cc)
  explicit PassPage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // none once moved from
};

/// The worker's side: a cell claimed on processor `index`'s line of the
/// page that pass_page::kEnvironmentVariable names, or none when the
/// variable is unset or names anything but a page the soak made (checked by
/// its kind, its size and its header), or the page has no slot for `index`.
/// A stray or hostile value is ignored: nothing is ever written through it.
std::optional<pass_page::Claimed> AttachPassCounter(std::int32_t index);

}  // namespace platform

#pragma once

// The layout of the pass page: the shared memory in which the workers of a
// soak count their completed load passes, one line of counters per
// processor, and from which heatspindle-soak reads their work rate. The soak makes the page
// and names it in the environment; a worker started without it never looks.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pass_page {

/// The environment variable that names the page: on Linux the number of an
/// inherited memfd descriptor, on Windows the name of a file mapping.
inline constexpr char kEnvironmentVariable[] = "HEATSPINDLE_PASS_PAGE";

/// Every part of the page has a cache line of its own (128 bytes: the line
/// pair that x86-64 prefetches together, and aarch64's largest line).
inline constexpr std::size_t kLineSize = 128;

/// "HSPASS" and a format version, in the page's first bytes.
inline constexpr std::uint64_t kMagic = 0x0002'5353'4150'5348ULL;  // "HSPASS\2\0" little-endian

/// At most this many counters: processors 0 .. kMaxSlots-1.
inline constexpr std::int32_t kMaxSlots = 65536;

/// The page is whole blocks of 4 KiB, each of whose first two lines carries
/// no counter: the first block's first line is the header. A worker's
/// random source (the vDSO's state, page-aligned) reads and writes bytes
/// 0x00-0x89 of its page on every request, and a counter stored at the
/// same offset within a 4 KiB page would make those loads wait on the store
/// (4K aliasing: about +1 % a pass there, a few tenths elsewhere).
inline constexpr std::size_t kBlockSize = 4096;
inline constexpr std::int32_t kSlotsPerBlock = static_cast<std::int32_t>(kBlockSize / kLineSize) - 2;

/// The page's first line.
struct Header {
  std::uint64_t magic;
  std::uint64_t slot_count;  // counters that follow the header line
  std::uint64_t line_size;   // kLineSize
  std::uint64_t total_size;  // bytes of the whole page: PageSize(slot_count)
};

/// Cells of a line that a worker owns alone; the line's last cell is shared.
inline constexpr std::size_t kOwnedCells = kLineSize / sizeof(std::uint64_t) - 2;

/// One processor's line: the completed passes of every worker pinned to that
/// processor, summed over its cells. A worker claims a cell once, at its
/// start (the one locked add on `claims`), and is then that cell's only
/// writer, so that a pass costs a plain store. The workers beyond
/// kOwnedCells on one processor share the last cell and add to it.
struct alignas(kLineSize) Slot {
  std::atomic<std::uint64_t> claims;
  std::atomic<std::uint64_t> cells[kOwnedCells + 1];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counters are shared between processes");
static_assert(sizeof(Slot) == kLineSize);

/// A worker's cell on its processor's line, as Claim gives it: one of its
/// own, or the line's shared one.
struct Claimed {
  std::atomic<std::uint64_t>* cell;
  bool shared;
};

/// A new worker's cell on `slot`: the next unclaimed one, or the shared one.
inline Claimed Claim(Slot& slot) {
  const std::uint64_t claim = slot.claims.fetch_add(1, std::memory_order_relaxed);
  if (claim < kOwnedCells) return {&slot.cells[claim], false};
  return {&slot.cells[kOwnedCells], true};
}

/// The count on a cell of the worker's own: it holds the count and stores
/// it, no locked add (the cell starts at zero and nothing else writes it).
class OwnCount {
 public:
  explicit OwnCount(std::atomic<std::uint64_t>& cell) : cell_(&cell) {}
  void Add() { cell_->store(++count_, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>* cell_;
  std::uint64_t count_ = 0;
};

/// The count on a shared cell: a locked add.
class SharedCount {
 public:
  explicit SharedCount(std::atomic<std::uint64_t>& cell) : cell_(&cell) {}
  void Add() { cell_->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>* cell_;
};

/// The passes counted on `slot`: the sum of its cells. Each cell only rises,
/// so a later sum is never below an earlier one.
inline std::uint64_t Passes(const Slot& slot) {
  std::uint64_t sum = 0;
  for (const auto& cell : slot.cells) sum += cell.load(std::memory_order_relaxed);
  return sum;
}

/// The bytes of a page with `slot_count` counters.
constexpr std::size_t PageSize(std::int32_t slot_count) {
  return kBlockSize * ((static_cast<std::size_t>(slot_count) + kSlotsPerBlock - 1) / kSlotsPerBlock);
}

/// Where the counter line of `slot` starts, in bytes from the page's start.
constexpr std::size_t SlotOffset(std::int32_t slot) {
  const auto index = static_cast<std::size_t>(slot);
  return kBlockSize * (index / kSlotsPerBlock) + kLineSize * (2 + index % kSlotsPerBlock);
}

/// Whether `header` is the header of a page with 1 .. kMaxSlots counters
/// whose whole size is within `bytes`: its magic, its line size and its
/// total size as PageSize of its slot count.
constexpr bool Describes(const Header& header, std::uint64_t bytes) {
  return header.magic == kMagic && header.line_size == kLineSize && header.slot_count >= 1 &&
         header.slot_count <= static_cast<std::uint64_t>(kMaxSlots) &&
         header.total_size == PageSize(static_cast<std::int32_t>(header.slot_count)) &&
         header.total_size <= bytes;
}

/// The counter line of `slot` in the page that starts at `page`.
inline Slot* SlotAt(void* page, std::int32_t slot) {
  return reinterpret_cast<Slot*>(static_cast<std::byte*>(page) + SlotOffset(slot));
}

}  // namespace pass_page

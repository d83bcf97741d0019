#pragma once

// The layout of the pass page: the shared memory in which the workers of a
// soak count their completed load passes, one counter per processor, and
// from which heatspindle-soak reads their work rate. The soak makes the page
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
inline constexpr std::uint64_t kMagic = 0x0001'5353'4150'5348ULL;  // "HSPASS\1\0" little-endian

/// At most this many counters: processors 0 .. kMaxSlots-1.
inline constexpr std::int32_t kMaxSlots = 65536;

/// The page's first line. The rest of the page is one counter line per slot.
struct Header {
  std::uint64_t magic;
  std::uint64_t slot_count;  // counters that follow the header line
  std::uint64_t line_size;   // kLineSize
  std::uint64_t total_size;  // bytes of the whole page: PageSize(slot_count)
};

/// One processor's counter, alone on its line: completed passes of every
/// worker pinned to that processor.
struct alignas(kLineSize) Slot {
  std::atomic<std::uint64_t> passes;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counters are shared between processes");
static_assert(sizeof(Slot) == kLineSize);

/// The bytes of a page with `slot_count` counters.
constexpr std::size_t PageSize(std::int32_t slot_count) {
  return kLineSize * (1 + static_cast<std::size_t>(slot_count));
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
  return reinterpret_cast<Slot*>(static_cast<std::byte*>(page) +
                                 kLineSize * (1 + static_cast<std::size_t>(slot)));
}

}  // namespace pass_page

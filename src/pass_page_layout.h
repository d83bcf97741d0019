#pragma once

// The layout of the pass page: the shared memory in which the workers of a
// soak count their completed load passes, one line of counters per
// processor, and from which heatspindle-soak reads their work rate. The soak makes the page
// and names it in the environment; a worker started without it never looks.
// A page may ask its workers to check their work: then each of them, every
// check_every passes, folds a known answer and a pass just run once more,
// and counts what came back wrong on its processor's check record.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace pass_page {

/// The environment variable that names the page: on Linux the number of an
/// inherited memfd descriptor, on Windows the name of a file mapping.
inline constexpr char kEnvironmentVariable[] = "HEATSPINDLE_PASS_PAGE";

/// Every part of the page has a cache line of its own (128 bytes: the line
/// pair that x86-64 prefetches together, and aarch64's largest line).
inline constexpr std::size_t kLineSize = 128;

/// "HSPASS" and a format version, in the page's first bytes. Version 3 adds
/// the request to check (in the header) and the check records.
inline constexpr std::uint64_t kMagic = 0x0003'5353'4150'5348ULL;  // "HSPASS\3\0" little-endian

/// How often a checking worker checks: once every this many passes. The
/// two folds then cost a pass less than a tenth of a percent, within the
/// paired measure's own error (bench/hot_path_bench.cc's BM_CheckCostPaired
/// and its control), and a 30 s window holds some 300 000 checks at 10 M
/// passes/s.
inline constexpr std::uint64_t kCheckEvery = 1024;

/// The known answer the workers check: the fold of this seed on this value
/// (-3.5) gives these bits (-0x1.000672b4285c7p+3), computed apart from this
/// program's code. Rounded upward, downward or toward zero, each of its
/// operations' last bits would come out otherwise.
inline constexpr std::uint64_t kKnownSeed[4] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL,
                                                0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL};
inline constexpr std::uint64_t kKnownValue = 0xc00c000000000000ULL;
inline constexpr std::uint64_t kKnownResult = 0xc02000672b4285c7ULL;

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
  // 0: the workers do not check; else: each checks once every so many passes,
  // folding known_seed on known_value (bits) against known_result (bits).
  std::uint64_t check_every;
  std::uint64_t known_seed[4];
  std::uint64_t known_value;
  std::uint64_t known_result;
};
static_assert(sizeof(Header) <= kLineSize);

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

/// What kind of check found a wrong result.
enum class CheckKind : std::uint64_t { kNone = 0, kKnownAnswer = 1, kRepeat = 2 };

/// One processor's check record, in the part of the page after the
/// counters: the checks its workers ran and the wrong results they found,
/// with the first of these. Written once every kCheckEvery passes (and on a
/// wrong result), so its locked adds cost nothing a pass.
struct alignas(kLineSize) CheckRecord {
  std::atomic<std::uint64_t> checks;
  std::atomic<std::uint64_t> mismatches;  // raised after the first's details are stored
  std::atomic<std::uint64_t> first_taken;
  std::atomic<std::uint64_t> first_kind;   // a CheckKind
  std::atomic<std::uint64_t> first_check;  // which check of its worker, from 1
  std::atomic<std::uint64_t> first_expected;
  std::atomic<std::uint64_t> first_got;
};
static_assert(sizeof(CheckRecord) == kLineSize);

/// A check record as the soak reads it.
struct CheckReading {
  std::uint64_t checks = 0;
  std::uint64_t mismatches = 0;
  CheckKind first_kind = CheckKind::kNone;  // kNone while no mismatch's details are stored
  std::uint64_t first_check = 0;
  std::uint64_t first_expected = 0;  // the bits of the doubles
  std::uint64_t first_got = 0;
};

inline CheckReading Read(const CheckRecord& record) {
  CheckReading reading;
  reading.mismatches = record.mismatches.load(std::memory_order_acquire);
  reading.checks = record.checks.load(std::memory_order_relaxed);
  if (reading.mismatches > 0) {
    reading.first_kind = static_cast<CheckKind>(record.first_kind.load(std::memory_order_relaxed));
    reading.first_check = record.first_check.load(std::memory_order_relaxed);
    reading.first_expected = record.first_expected.load(std::memory_order_relaxed);
    reading.first_got = record.first_got.load(std::memory_order_relaxed);
  }
  return reading;
}

/// A checking worker's side of its processor's check record.
class CheckCount {
 public:
  explicit CheckCount(CheckRecord& record) : record_(&record) {}
  void Checked() {
    ++checks_;
    record_->checks.fetch_add(1, std::memory_order_relaxed);
  }
  void Mismatch(CheckKind kind, std::uint64_t expected, std::uint64_t got) {
    if (record_->first_taken.exchange(1, std::memory_order_relaxed) == 0) {
      record_->first_kind.store(static_cast<std::uint64_t>(kind), std::memory_order_relaxed);
      record_->first_check.store(checks_, std::memory_order_relaxed);
      record_->first_expected.store(expected, std::memory_order_relaxed);
      record_->first_got.store(got, std::memory_order_relaxed);
    }
    record_->mismatches.fetch_add(1, std::memory_order_release);
  }

 private:
  CheckRecord* record_;
  std::uint64_t checks_ = 0;
};

/// What a page asks of its workers' checks, as a worker copies it from the
/// header: `every` 0 asks for none.
struct CheckRequest {
  CheckRecord* record = nullptr;
  std::uint64_t every = 0;
  std::uint64_t known_seed[4] = {};
  std::uint64_t known_value = 0;
  std::uint64_t known_result = 0;
};

/// A worker's cell on its processor's line, as Claim gives it: one of its
/// own, or the line's shared one; and what the page asks it to check.
struct Claimed {
  std::atomic<std::uint64_t>* cell;
  bool shared;
  CheckRequest check{};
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

/// The bytes of the counters of a page with `slot_count` of them: the check records follow.
constexpr std::size_t CounterBytes(std::int32_t slot_count) {
  return kBlockSize * ((static_cast<std::size_t>(slot_count) + kSlotsPerBlock - 1) / kSlotsPerBlock);
}

/// The bytes of a page with `slot_count` counters: theirs, then a check
/// record a processor, in whole blocks.
constexpr std::size_t PageSize(std::int32_t slot_count) {
  const std::size_t records = static_cast<std::size_t>(slot_count) * kLineSize;
  return CounterBytes(slot_count) + kBlockSize * ((records + kBlockSize - 1) / kBlockSize);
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

/// Where the check record of `slot` starts in a page of `slot_count` counters.
constexpr std::size_t CheckOffset(std::int32_t slot_count, std::int32_t slot) {
  return CounterBytes(slot_count) + kLineSize * static_cast<std::size_t>(slot);
}

inline CheckRecord* CheckAt(void* page, std::int32_t slot_count, std::int32_t slot) {
  return reinterpret_cast<CheckRecord*>(static_cast<std::byte*>(page) + CheckOffset(slot_count, slot));
}

/// The header of a new page of `slot_count` counters; `check`: whether it
/// asks its workers to check their work.
constexpr Header MakeHeader(std::int32_t slot_count, bool check) {
  return Header{.magic = kMagic,
                .slot_count = static_cast<std::uint64_t>(slot_count),
                .line_size = kLineSize,
                .total_size = PageSize(slot_count),
                .check_every = check ? kCheckEvery : 0,
                .known_seed = {kKnownSeed[0], kKnownSeed[1], kKnownSeed[2], kKnownSeed[3]},
                .known_value = kKnownValue,
                .known_result = kKnownResult};
}

/// Starts the lives of a new page's counters and check records (the
/// memory's zero bytes are their zeros).
inline void StartLives(void* page, std::int32_t slot_count) {
  for (std::int32_t slot = 0; slot < slot_count; ++slot) {
    new (SlotAt(page, slot)) Slot{};
    new (CheckAt(page, slot_count, slot)) CheckRecord{};
  }
}

/// A new worker's claim on processor `index` of the page at `page`, which
/// Describes: its cell, and what the header asks it to check.
inline Claimed ClaimOnPage(void* page, std::int32_t index) {
  const auto& header = *static_cast<const Header*>(page);
  const auto slot_count = static_cast<std::int32_t>(header.slot_count);
  Claimed claimed = Claim(*SlotAt(page, index));
  if (header.check_every > 0) {
    claimed.check.record = CheckAt(page, slot_count, index);
    claimed.check.every = header.check_every;
    for (int i = 0; i < 4; ++i) claimed.check.known_seed[i] = header.known_seed[i];
    claimed.check.known_value = header.known_value;
    claimed.check.known_result = header.known_result;
  }
  return claimed;
}

}  // namespace pass_page

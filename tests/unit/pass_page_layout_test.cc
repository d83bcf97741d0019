#include "pass_page_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Workers on one processor's line: each claims a cell and counts its own
// passes (worker w counts w + 1). Up to kOwnedCells each has a cell of its
// own, holding its count alone; the rest share the last cell. The line's sum
// is every pass, however crowded it is.
TEST(PassPageLayout, EveryWorkerOnALineIsCountedOnceInItsSum) {
  constexpr auto kOwned = static_cast<int>(pass_page::kOwnedCells);
  for (const int workers : {1, 2, kOwned - 1, kOwned, kOwned + 1, kOwned + 7}) {
    SCOPED_TRACE(workers);
    pass_page::Slot slot{};
    std::vector<pass_page::Claimed> claims;
    for (int w = 0; w < workers; ++w) claims.push_back(pass_page::Claim(slot));
    std::uint64_t expected = 0;
    for (int w = 0; w < workers; ++w) {
      const pass_page::Claimed claimed = claims[static_cast<std::size_t>(w)];
      EXPECT_EQ(claimed.shared, w >= kOwned) << w;
      pass_page::OwnCount own(*claimed.cell);
      pass_page::SharedCount shared(*claimed.cell);
      for (int pass = 0; pass <= w; ++pass) claimed.shared ? shared.Add() : own.Add();
      expected += static_cast<std::uint64_t>(w) + 1;
    }
    EXPECT_EQ(pass_page::Passes(slot), expected);
    EXPECT_EQ(slot.claims.load(), static_cast<std::uint64_t>(workers));
    std::uint64_t shared = 0;
    for (int w = kOwned; w < workers; ++w) shared += static_cast<std::uint64_t>(w) + 1;
    for (int cell = 0; cell < kOwned; ++cell) {
      EXPECT_EQ(slot.cells[cell].load(), cell < workers ? static_cast<std::uint64_t>(cell) + 1 : 0u) << cell;
    }
    EXPECT_EQ(slot.cells[kOwned].load(), shared);
  }
}

}  // namespace

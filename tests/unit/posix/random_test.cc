#include "platform/random.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "platform/posix/vdso_random.h"

namespace {

using namespace platform::posix;

// The source a worker readies on this machine: the vDSO where the kernel
// offers it, and blocks that are fresh every time.
TEST(RandomSource, PreparedSourceGivesFreshBlocks) {
  EXPECT_EQ(CurrentRandomPath(), RandomPath::kSystemCall);  // until readied
  platform::PrepareRandom();
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOLOAD | RTLD_LAZY);
  const bool offered = vdso != nullptr && dlvsym(vdso, "__vdso_getrandom", "LINUX_2.6") != nullptr;
  EXPECT_EQ(CurrentRandomPath(), offered ? RandomPath::kVdso : RandomPath::kSystemCall);

  std::set<platform::RandomBlock> seen;
  std::array<int, 32 * 256> byte_counts{};
  constexpr int kRequests = 4000;
  for (int i = 0; i < kRequests; ++i) {
    platform::RandomBlock block{};
    ASSERT_TRUE(platform::FillRandom(block));
    seen.insert(block);
    for (std::size_t j = 0; j < block.size(); ++j) ++byte_counts[j * 256 + block[j]];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests));  // no block twice: no stuck buffer
  // Each position takes many values: no byte left unfilled.
  for (std::size_t j = 0; j < 32; ++j) {
    int values = 0;
    for (int v = 0; v < 256; ++v) values += byte_counts[j * 256 + v] > 0 ? 1 : 0;
    EXPECT_GT(values, 200) << "byte " << j;
  }
}

}  // namespace

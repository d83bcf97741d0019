#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "pass_page_layout.h"
#include "program.h"
#include "worker/load_pass.h"

namespace {

using worker::FoldDraws;
using worker::LoadPass;
using worker::Xoshiro256ss;

platform::RandomBlock BlockOf(const std::array<std::uint64_t, 4>& words) {
  platform::RandomBlock block{};
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::uint8_t>(words[i / 8] >> (8 * (i % 8)));
  return block;
}

// A random source that hands out the given blocks in turn, then fails.
struct ScriptedSource {
  std::vector<platform::RandomBlock> blocks;
  std::size_t requests = 0;
  bool operator()(platform::RandomBlock& block) {
    if (requests >= blocks.size()) return ++requests, false;
    block = blocks[requests++];
    return true;
  }
};

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

TEST(CalculateProcessAffinity, SingleBitPerIndex) {
  const std::pair<std::int32_t, std::uint64_t> cases[] = {
      {0, 1},
      {1, 2},
      {2, 4},
      {62, 0x4000000000000000},
      {63, 0x8000000000000000},
      {64, 0x8000000000000000},
      {1023, 0x8000000000000000},
      {1024, 0x8000000000000000},
      {2147483647, 0x8000000000000000},
  };
  for (const auto& [index, mask] : cases) {
    EXPECT_EQ(static_cast<std::uint64_t>(Program::CalculateProcessAffinity(index)), mask) << index;
  }
  EXPECT_EQ(Program::CalculateProcessAffinity(63), std::numeric_limits<std::int64_t>::min());
  for (std::int32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(static_cast<std::uint64_t>(Program::CalculateProcessAffinity(i)), std::uint64_t{1} << i);
  }
}

TEST(Xoshiro256ss, PublishedReferenceOutputs) {
  Xoshiro256ss generator({1, 2, 3, 4});
  const std::uint64_t expected[] = {11520ULL,
                                    0ULL,
                                    1509978240ULL,
                                    1215971899390074240ULL,
                                    1216172134540287360ULL,
                                    607988272756665600ULL,
                                    16172922978634559625ULL,
                                    8476171486693032832ULL,
                                    10595114339597558777ULL,
                                    2904607092377533576ULL};
  for (const std::uint64_t output : expected) EXPECT_EQ(generator.Next(), output);
}

TEST(Xoshiro256ss, DrawsStayBelowOne) {
  Xoshiro256ss generator({1, 2, 3, 4});
  for (int i = 0; i < 100000; ++i) {
    const double draw = generator.NextDouble();
    ASSERT_GE(draw, 0.0);
    ASSERT_LT(draw, 1.0);
  }
}

TEST(LoadPass, KnownAnswerVectors) {
  const std::array<std::uint64_t, 4> state_b = {0x0123456789abcdef, 0xfedcba9876543210, 0x0f1e2d3c4b5a6978,
                                                0x8796a5b4c3d2e1f0};
  const struct {
    std::array<std::uint64_t, 4> state;
    double start;
    std::uint64_t result;
  } cases[] = {
      {{1, 2, 3, 4}, 1.0, 0xbe15556fe1a8c477},
      {state_b, 1.0, 0x400686df67aaaca1},
      {state_b, -3.5, 0xc02000672b4285c7},
  };
  for (const auto& c : cases) {
    ScriptedSource source{{BlockOf(c.state)}};
    EXPECT_EQ(Bits(LoadPass(c.start, source)), c.result);
    EXPECT_EQ(source.requests, 1u);
  }
}

TEST(LoadPass, WorkedExampleAndZeroDivisor) {
  const auto fold = [](double value, std::array<double, 4> draws) {
    std::size_t next = 0;
    return FoldDraws(value, [&] { return draws[next++]; });
  };
  EXPECT_EQ(fold(1.0, {0.5, 0.5, 0.25, 0.5}), 1.0);
  // A fourth draw of 0: the divisor is the smallest subnormal, never zero.
  EXPECT_EQ(fold(1.0, {0.0, 1.0 - 0x1.0p-53, 0.0, 0.0}), std::numeric_limits<double>::infinity());
  const double from_zero = fold(0.0, {0.0, 0.5, 0.0, 0.0});
  EXPECT_EQ(Bits(from_zero), 0u);
  EXPECT_FALSE(std::isnan(from_zero));
}

TEST(LoadPass, ValuesThatAreNotNormalRestartAtOne) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double start;
    double after_failed_pass;
  } cases[] = {
      {0.0, 1.0},
      {-0.0, 1.0},
      {std::numeric_limits<double>::denorm_min(), 1.0},
      {kInf, 1.0},
      {-kInf, 1.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0},
      {-3.5, -3.5},
      {1.0e300, 1.0e300},
      {std::numeric_limits<double>::min(), std::numeric_limits<double>::min()},
  };
  for (const auto& c : cases) {
    ScriptedSource failing;
    EXPECT_EQ(Bits(LoadPass(c.start, failing)), Bits(c.after_failed_pass)) << c.start;
    EXPECT_EQ(failing.requests, 1u);
  }
  // Reset to 1.0 before the draws: the same as a pass started from 1.0.
  ScriptedSource from_nan{{BlockOf({1, 2, 3, 4})}};
  EXPECT_EQ(Bits(LoadPass(std::numeric_limits<double>::quiet_NaN(), from_nan)), 0xbe15556fe1a8c477);
}

TEST(LoadPass, AllZeroSeedIsRequestedAgain) {
  ScriptedSource source{{BlockOf({0, 0, 0, 0}), BlockOf({0, 0, 0, 0}), BlockOf({1, 2, 3, 4})}};
  EXPECT_EQ(Bits(LoadPass(1.0, source)), 0xbe15556fe1a8c477);
  EXPECT_EQ(source.requests, 3u);

  ScriptedSource zeros_then_failure{{BlockOf({0, 0, 0, 0})}};
  EXPECT_EQ(LoadPass(-3.5, zeros_then_failure), -3.5);
}

TEST(LoadPass, FailingSourceLeavesValueAsNormalised) {
  ScriptedSource failing;
  double value = 0.0;
  for (int pass = 0; pass < 1000; ++pass) value = LoadPass(value, failing);
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(failing.requests, 1000u);
}

// Passes counted on a worker's counter: the completed ones alone. Each source
// answers its requests by `pattern`, over and over: 'o' a block, 'z' an
// all-zero block, 'f' a failure, 't' a throw.
TEST(CountedLoadPass, CountsCompletedPassesAlone) {
  const struct {
    std::string pattern;
    std::uint64_t passes;
    std::uint64_t counted;
  } cases[] = {
      {"o", 100, 100},   // every pass completed
      {"f", 100, 0},     // every pass abandoned
      {"of", 100, 50},   // every other pass abandoned
      {"zo", 100, 100},  // a zero seed requested again, then completed
      {"zf", 100, 0},    // a zero seed, then abandoned
      {"t", 100, 0},     // every pass thrown out of
      {"ot", 100, 50},   // every other pass thrown out of
      {"ozzf", 100, 50},
  };
  for (const auto& c : cases) {
    pass_page::Slot slot{};
    pass_page::OwnCount counter(*pass_page::Claim(slot).cell);
    std::size_t request = 0;
    const auto source = [&](platform::RandomBlock& block) {
      switch (c.pattern[request++ % c.pattern.size()]) {
        case 'o':
          block = BlockOf({1, 2, 3, 4});
          return true;
        case 'z':
          block = BlockOf({0, 0, 0, 0});
          return true;
        case 't':
          throw std::bad_alloc();
        default:
          return false;
      }
    };
    double value = 1.0;
    for (std::uint64_t pass = 0; pass < c.passes; ++pass) {
      try {
        value = worker::CountedLoadPass(value, source, counter);
      } catch (const std::bad_alloc&) {
      }
    }
    EXPECT_EQ(pass_page::Passes(slot), c.counted) << c.pattern << " " << c.passes;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "pass_page_layout.h"
#include "program.h"
#include "worker/checked_pass.h"
#include "worker/load_pass.h"

namespace {

using worker::FoldDraws;
using worker::LoadPass;
using worker::Xoshiro256ss;

// Lays the words out in order, lowest byte first, so {1, 2, 3, 4} puts 1 in byte 0 and 2 in byte
// 8. Four words fill 32 bytes; a larger block would read past the array.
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
    // A failed request is counted too and leaves the block untouched, so requests can exceed the
    // number of blocks. The tests read the count after the pass, so the pass must call this object
    // and not a copy.
    if (requests >= blocks.size()) return ++requests, false;
    block = blocks[requests++];
    return true;
  }
};

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, neither of which == on doubles
// does.
std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Indices above 63 share the top bit, since a 64-bit mask has no further one and a shift by 64 or
// more would be undefined.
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
  // The result is signed, so the top bit alone reads as the lowest 64-bit value.
  EXPECT_EQ(Program::CalculateProcessAffinity(63), std::numeric_limits<std::int64_t>::min());
  for (std::int32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(static_cast<std::uint64_t>(Program::CalculateProcessAffinity(i)), std::uint64_t{1} << i);
  }
}

// The first output comes from the second state word: 2 * 5 = 10, rotated left by 7 gives 1280,
// times 9 gives 11520. That word then becomes 0, hence the second output.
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
    // ASSERT ends the loop at the first bad draw instead of reporting up to 100000 of them.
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
  // Hands out the four draws in order, starting afresh on each call; a fold that asked for a fifth
  // would read past the array.
  const auto fold = [](double value, std::array<double, 4> draws) {
    std::size_t next = 0;
    return FoldDraws(value, [&] { return draws[next++]; });
  };
  EXPECT_EQ(fold(1.0, {0.5, 0.5, 0.25, 0.5}), 1.0);
  // A fourth draw of 0: the divisor is the smallest subnormal, never zero.
  EXPECT_EQ(fold(1.0, {0.0, 1.0 - 0x1.0p-53, 0.0, 0.0}), std::numeric_limits<double>::infinity());
  // Starting from zero, the tiny divisor gives 0 where a true zero divisor would give 0 / 0, a
  // NaN. Zero bits also rule out -0.0.
  const double from_zero = fold(0.0, {0.0, 0.5, 0.0, 0.0});
  EXPECT_EQ(Bits(from_zero), 0u);
  EXPECT_FALSE(std::isnan(from_zero));
}

// A source that fails at once leaves only the reset visible. Zeros, subnormals, infinities and NaN
// become 1.0, while the smallest normal double is kept, which fixes the boundary.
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

// An all-zero state would keep this generator at zero for good, so such a block is discarded and
// another requested: two discarded and one used make three requests.
TEST(LoadPass, AllZeroSeedIsRequestedAgain) {
  ScriptedSource source{{BlockOf({0, 0, 0, 0}), BlockOf({0, 0, 0, 0}), BlockOf({1, 2, 3, 4})}};
  EXPECT_EQ(Bits(LoadPass(1.0, source)), 0xbe15556fe1a8c477);
  EXPECT_EQ(source.requests, 3u);

  ScriptedSource zeros_then_failure{{BlockOf({0, 0, 0, 0})}};
  // A failure after a discarded block still abandons the pass and returns the value unchanged.
  EXPECT_EQ(LoadPass(-3.5, zeros_then_failure), -3.5);
}

// The first pass turns 0.0 into 1.0 and the rest keep it. One request per pass shows that a
// failure is not retried within the pass.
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

// What a checking worker's record is told, kept for the test; its Checked()
// puts the rounding back to nearest, as a core that computed the pass before
// it wrong and the checks right would.
struct RecordedChecks {
  struct Mismatch {
    pass_page::CheckKind kind;
    std::uint64_t expected, got;
  };
  std::uint64_t checks = 0;
  std::vector<Mismatch> mismatches;
  void Checked() {
    ++checks;
    std::fesetround(FE_TONEAREST);
  }
  void Mismatch(pass_page::CheckKind kind, std::uint64_t expected, std::uint64_t got) {
    mismatches.push_back({kind, expected, got});
  }
};

// Rounds of a checking worker. Each source answers its requests by
// `pattern`, over and over: 'o' a block (rounded to nearest), 'u' a block
// with the rounding set upward (that pass computes wrong), 'f' a failure,
// 't' a throw. A
// round is 4 passes; the known answer is the vectors' unless `wrong_known`.
TEST(CheckedRound, ChecksEveryRoundAndCountsWhatCameBackWrong) {
  using pass_page::CheckKind;
  const struct {
    std::string pattern;
    bool wrong_known;
    std::uint64_t counted;  // of 3 rounds' 12 passes
    std::vector<CheckKind> mismatches;
  } cases[] = {
      {"o", false, 12, {}},  // right every time
      {"o", true, 12, {CheckKind::kKnownAnswer, CheckKind::kKnownAnswer, CheckKind::kKnownAnswer}},
      {"ooof", false, 9, {}},  // the kept pass abandoned: no repeat, no mismatch
      {"ooot", false, 9, {}},  // thrown out of: the same
      {"ooou", false, 12, {CheckKind::kRepeat, CheckKind::kRepeat, CheckKind::kRepeat}},
      {"uooo", false, 12, {}},  // computed wrong, but not the kept pass: the check is right
      {"f", false, 0, {}},      // nothing completes: only the known answer is checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.wrong_known ? " wrong known answer" : ""));
    pass_page::Slot slot{};
    pass_page::OwnCount counter(*pass_page::Claim(slot).cell);
    pass_page::CheckRequest request;
    request.every = 4;
    for (int i = 0; i < 4; ++i) request.known_seed[i] = pass_page::kKnownSeed[i];
    request.known_value = pass_page::kKnownValue;
    request.known_result = pass_page::kKnownResult ^ (c.wrong_known ? 1 : 0);
    std::size_t request_count = 0;
    const auto source = [&](platform::RandomBlock& block) {
      switch (c.pattern[request_count++ % c.pattern.size()]) {
        case 'o':
        case 'u':
          std::fesetround(c.pattern[(request_count - 1) % c.pattern.size()] == 'u' ? FE_UPWARD
                                                                                   : FE_TONEAREST);
          block = BlockOf({1, 2, 3, 4 + request_count});
          return true;
        case 't':
          throw std::bad_alloc();
        default:
          return false;
      }
    };
    RecordedChecks record;
    volatile double sink = 0;
    double value = 1.0;
    for (int round = 0; round < 3; ++round)
      value = worker::CheckedRound(value, source, counter, request, record, sink);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(record.checks, 3u);
    EXPECT_EQ(pass_page::Passes(slot), c.counted);  // the checks are no passes
    ASSERT_EQ(record.mismatches.size(), c.mismatches.size());
    for (std::size_t i = 0; i < c.mismatches.size(); ++i) {
      EXPECT_EQ(record.mismatches[i].kind, c.mismatches[i]) << i;
      EXPECT_NE(record.mismatches[i].expected, record.mismatches[i].got) << i;
      if (c.mismatches[i] == CheckKind::kKnownAnswer) {
        EXPECT_EQ(record.mismatches[i].expected, pass_page::kKnownResult ^ 1);
        EXPECT_EQ(record.mismatches[i].got, pass_page::kKnownResult);
      }
    }
  }
}

// The known answer on the page is the vectors' fold: the worker's fold of
// it, at the default rounding, gives its bits; rounded any other way it does not.
TEST(CheckFold, TheKnownAnswerIsTheVectorsAndAnyOtherRoundingMissesIt) {
  const std::array<std::uint64_t, 4> seed = {pass_page::kKnownSeed[0], pass_page::kKnownSeed[1],
                                             pass_page::kKnownSeed[2], pass_page::kKnownSeed[3]};
  EXPECT_EQ(pass_page::kKnownValue, std::bit_cast<std::uint64_t>(-3.5));
  EXPECT_EQ(pass_page::kKnownResult, 0xc02000672b4285c7u);  // the vectors' pass c)
  EXPECT_EQ(worker::CheckFold(seed, std::bit_cast<double>(pass_page::kKnownValue)), pass_page::kKnownResult);
  for (const int rounding : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(rounding);
    const std::uint64_t other = worker::CheckFold(seed, -3.5);
    std::fesetround(FE_TONEAREST);
    EXPECT_NE(other, pass_page::kKnownResult) << rounding;
  }
}

}  // namespace

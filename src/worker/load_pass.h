#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/random.h"
#include "worker/xoshiro256ss.h"

namespace worker {

/// True for a normal double of either sign: not zero, subnormal, infinite or NaN.
inline bool IsNormal(double value) {
  const std::uint64_t exponent = (std::bit_cast<std::uint64_t>(value) >> 52) & 0x7FF;
  return exponent != 0 && exponent != 0x7FF;
}

/// The four little-endian words of `block`, in buffer order.
inline std::array<std::uint64_t, 4> SeedWords(const platform::RandomBlock& block) {
  std::array<std::uint64_t, 4> words{};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words.data(), block.data(), block.size());
  } else {
    for (std::size_t i = 0; i < block.size(); ++i) words[i / 8] |= std::uint64_t{block[i]} << (8 * (i % 8));
  }
  return words;
}

/// The four operations of a pass, each taking the next value of `draw`.
template <typename Draw>
double FoldDraws(double value, Draw&& draw) {
  value = value + draw();
  value = value * draw();
  value = value - draw();
  value = value / (draw() + 0x1.0p-1074);  // the smallest subnormal keeps a zero draw from making NaN
  return value;
}

/// What a pass that is not counted does on completing: nothing.
struct Uncounted {
  void Add() {}
};

/// What a pass that is not kept does with its seed, start and result: nothing.
struct Unkept {
  void operator()(const std::array<std::uint64_t, 4>& /*seed*/, double /*start*/, double /*result*/) {}
};

/// One pass of the load loop on `value`: resets a value that is not normal to
/// 1.0, seeds a fresh generator from `fill_random` (a callable taking a
/// RandomBlock& and giving false on failure), and folds four draws into the
/// value. A failed request abandons the pass after the reset; a completed
/// pass is added to `passes` (any type with Add(); Uncounted adds no code)
/// and given to `keep` (its seed, the value it started from and its
/// result; Unkept adds no code).
template <typename FillRandom, typename Passes = Uncounted, typename Keep = Unkept>
double LoadPass(double value, FillRandom&& fill_random, Passes&& passes = {}, Keep&& keep = {}) {
  if (!IsNormal(value)) value = 1.0;

  platform::RandomBlock block;
  std::array<std::uint64_t, 4> seed{};
  do {
    if (!fill_random(block)) return value;
    seed = SeedWords(block);
  } while ((seed[0] | seed[1] | seed[2] | seed[3]) == 0);

  Xoshiro256ss generator(seed);
  const double start = value;
  value = FoldDraws(value, [&generator] { return generator.NextDouble(); });
  passes.Add();
  keep(seed, start, value);
  return value;
}

/// LoadPass, added to `passes` when it is completed: when its last request
/// to `fill_random` succeeded and nothing was thrown. `passes` is a
/// pass_page::OwnCount (a plain store, no locked add; bench/hot_path_bench.cc
/// measures what it costs a pass), a SharedCount, or any type with Add().
template <typename FillRandom, typename Passes>
double CountedLoadPass(double value, FillRandom&& fill_random, Passes& passes) {
  return LoadPass(value, fill_random, passes);
}

}  // namespace worker

// The worker's hot path: one load pass with the real OS random source, the
// bare 32-byte request that bounds it, and a pass on an in-memory source.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/random.h"
#include "worker/load_pass.h"

namespace {

void BM_PassWithOsRandom(benchmark::State& state) {
  double value = 1.0;
  for (auto _ : state) {
    value = worker::LoadPass(value, platform::FillRandom);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassWithOsRandom);

void BM_BareRandomRequest(benchmark::State& state) {
  platform::RandomBlock block{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::FillRandom(block));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRandomRequest);

void BM_PassWithMemorySource(benchmark::State& state) {
  // splitmix64 fills the seed: the generator and the arithmetic alone.
  std::uint64_t counter = 0x9E3779B97F4A7C15;
  const auto fill = [&counter](platform::RandomBlock& block) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      std::uint64_t z = (counter += 0x9E3779B97F4A7C15);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
      z ^= z >> 31;
      for (std::size_t j = 0; j < 8; ++j) block[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
    return true;
  };
  double value = 1.0;
  for (auto _ : state) {
    value = worker::LoadPass(value, fill);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassWithMemorySource);

}  // namespace

BENCHMARK_MAIN();

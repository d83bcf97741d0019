// The worker's hot path: one load pass with the worker's live random source
// (readied as a worker readies it), the bare 32-byte requests that bound it
// (the vDSO function alone, getrandom(2) alone), and a pass on an in-memory
// source.

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/vdso_random.h"
#include "platform/random.h"
#include "worker/load_pass.h"

namespace {

void BM_PassWithOsRandom(benchmark::State& state) {
  platform::PrepareRandom();
  double value = 1.0;
  for (auto _ : state) {
    value = worker::LoadPass(value, platform::FillRandom);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassWithOsRandom);

void BM_BareSystemCall(benchmark::State& state) {
  platform::RandomBlock block{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_getrandom, block.data(), block.size(), 0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSystemCall);

// The vDSO's getrandom called directly, with a state of its own.
void BM_BareVdsoRequest(benchmark::State& state) {
  platform::posix::RandomFindings found;
  const auto request = platform::posix::MapVdsoRequest(platform::posix::FindVdsoGetrandom(), found);
  if (!request) {
    state.SkipWithError("no vDSO getrandom here");
    return;
  }
  platform::RandomBlock block{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        request->function(block.data(), block.size(), 0, request->state, request->state_size));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareVdsoRequest);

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

// The worker's hot path: one load pass with the worker's live random source
// (readied as a worker readies it), the same pass counted on a pass page as
// the worker counts it, the bare 32-byte requests that bound it (the vDSO
// function alone, getrandom(2) alone), a pass on an in-memory source,
// uncounted and counted, and the count's cost measured pairwise.

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "platform/pass_page.h"
#include "platform/posix/vdso_random.h"
#include "platform/random.h"
#include "worker/checked_pass.h"
#include "worker/load_pass.h"

namespace {

// The worker's random source, readied once for every benchmark that takes it.
void PrepareRandomOnce() {
  static const bool prepared = (platform::PrepareRandom(), true);
  benchmark::DoNotOptimize(prepared);
}

// A counter on a page made as the soak makes one, attached as a worker attaches.
// A benchmark takes a copy, held in its own frame as the worker holds its
// counter, and puts it back when it ends: one writer of the cell at a time.
const std::optional<pass_page::Claimed>& PageClaim() {
  static auto page = platform::PassPage::Create(1);
  static const std::optional<pass_page::Claimed> claimed = [] {
    if (!std::holds_alternative<platform::PassPage>(page)) return std::optional<pass_page::Claimed>();
    setenv(pass_page::kEnvironmentVariable, std::get<platform::PassPage>(page).EnvironmentValue().c_str(), 1);
    return platform::AttachPassCounter(0);
  }();
  return claimed;
}

pass_page::OwnCount* PageCounter() {
  const std::optional<pass_page::Claimed>& claimed = PageClaim();
  if (!claimed || claimed->shared) return nullptr;
  static pass_page::OwnCount counter(*claimed->cell);
  return &counter;
}

// splitmix64 fills the seed: the generator and the arithmetic alone.
bool FillFromMemory(platform::RandomBlock& block) {
  static std::uint64_t counter = 0x9E3779B97F4A7C15;
  for (std::size_t i = 0; i < block.size(); i += 8) {
    std::uint64_t z = (counter += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8; ++j) block[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  return true;
}

void BM_PassWithOsRandom(benchmark::State& state) {
  PrepareRandomOnce();
  double value = 1.0;
  for (auto _ : state) {
    value = worker::LoadPass(value, platform::FillRandom);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassWithOsRandom);

// A pass as the worker counts it on a page.
template <bool (*Fill)(platform::RandomBlock&)>
void BM_PassCountedOnPage(benchmark::State& state) {
  pass_page::OwnCount* page_counter = PageCounter();
  if (page_counter == nullptr) {
    state.SkipWithError("no pass page here");
    return;
  }
  pass_page::OwnCount counter = *page_counter;
  PrepareRandomOnce();
  double value = 1.0;
  for (auto _ : state) {
    value = worker::CountedLoadPass(value, Fill, counter);
    benchmark::DoNotOptimize(value);
  }
  *page_counter = counter;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassCountedOnPage<platform::FillRandom>)->Name("BM_PassWithOsRandomCountedOnPage");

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
  double value = 1.0;
  for (auto _ : state) {
    value = worker::LoadPass(value, FillFromMemory);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassWithMemorySource);

constexpr int kBlock = 2000;

// Where a block's passes go, as a worker's go to its sink.
volatile double g_block_sink = 0.0;

// kBlock passes as a worker's loop runs them: the pass inlined, the counter
// (for a counted block) held in the loop as the worker holds its own. Each
// kCopy is code of its own, laid out apart, so that the control compares two
// uncounted loops at different addresses as the measure compares a counted
// and an uncounted one.
template <bool (*Fill)(platform::RandomBlock&), typename Passes, int kCopy>
[[gnu::flatten, gnu::noipa]] double Block(double value, Passes& passes) {
  Passes local = passes;
  for (int i = 0; i < kBlock; ++i) {
    value = worker::LoadPass(value, Fill, local);
    g_block_sink = value;
  }
  passes = local;
  return value;
}

// The count's cost on a loaded machine: blocks of passes without and with
// the count alternate, in either order, so that a change in the machine's
// load meets both alike. The counter is the median of the blocks' time
// ratios, less one, in percent; with kCounted false (both blocks uncounted)
// it shows the method's own error.
template <bool (*Fill)(platform::RandomBlock&), bool kCounted>
void BM_PageCostPaired(benchmark::State& state) {
  pass_page::OwnCount* counter = PageCounter();
  if (counter == nullptr) {
    state.SkipWithError("no pass page here");
    return;
  }
  PrepareRandomOnce();
  double value = 1.0;
  worker::Uncounted uncounted;
  const auto plain = [&] { value = Block<Fill, worker::Uncounted, 0>(value, uncounted); };
  const auto counted = [&] {
    if constexpr (kCounted) {
      value = Block<Fill, pass_page::OwnCount, 1>(value, *counter);
    } else {
      value = Block<Fill, worker::Uncounted, 1>(value, uncounted);
    }
  };
  const auto time = [](const auto& block) {
    const auto start = std::chrono::steady_clock::now();
    block();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  bool plain_first = true;
  for (auto _ : state) {
    double plain_time = 0;
    double counted_time = 0;
    if (plain_first) {
      plain_time = time(plain);
      counted_time = time(counted);
    } else {
      counted_time = time(counted);
      plain_time = time(plain);
    }
    ratios.push_back(counted_time / plain_time);
    plain_first = !plain_first;
  }
  std::ranges::nth_element(ratios, ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2));
  state.counters["cost_percent"] = (ratios[ratios.size() / 2] - 1) * 100;
  state.SetItemsProcessed(state.iterations() * 2 * kBlock);
}
BENCHMARK(BM_PageCostPaired<platform::FillRandom, true>)->Name("BM_PageCostPairedWithOsRandom");
BENCHMARK(BM_PageCostPaired<platform::FillRandom, false>)->Name("BM_PageCostPairedWithOsRandomControl");
BENCHMARK(BM_PageCostPaired<FillFromMemory, true>)->Name("BM_PageCostPairedWithMemorySource");
BENCHMARK(BM_PageCostPaired<FillFromMemory, false>)->Name("BM_PageCostPairedWithMemorySourceControl");
BENCHMARK(BM_PassCountedOnPage<FillFromMemory>)->Name("BM_PassWithMemorySourceCountedOnPage");

// kRounds rounds of a checking worker (pass_page::kCheckEvery passes each, then the checks).
constexpr int kRounds = 2;

// As many passes as a worker that does not check runs them (its loop in
// src/worker/run_core.cc, a failed pass caught).
template <bool (*Fill)(platform::RandomBlock&), int kCopy>
[[gnu::flatten, gnu::noipa]] double CountedBlock(double value, pass_page::OwnCount& passes) {
  pass_page::OwnCount local = passes;
  for (std::uint64_t i = 0; i < kRounds * pass_page::kCheckEvery; ++i) {
    try {
      value = worker::CountedLoadPass(value, *Fill, local);
    } catch (...) {
      // As the worker: an abandoned pass.
    }
    g_block_sink = value;
  }
  passes = local;
  return value;
}

template <bool (*Fill)(platform::RandomBlock&)>
[[gnu::flatten, gnu::noipa]] double CheckedBlock(double value, pass_page::OwnCount& passes,
                                                 const pass_page::CheckRequest& request,
                                                 pass_page::CheckCount& checks) {
  pass_page::OwnCount local = passes;
  for (int i = 0; i < kRounds; ++i)
    value = worker::CheckedRound(value, *Fill, local, request, checks, g_block_sink);
  passes = local;
  return value;
}

// The checks' cost: rounds of a checking worker against as many counted
// passes (or, with kChecked false, against a second counted loop: the
// method's own error), paired as BM_PageCostPaired pairs them.
template <bool (*Fill)(platform::RandomBlock&), bool kChecked>
void BM_CheckCostPaired(benchmark::State& state) {
  pass_page::OwnCount* counter = PageCounter();
  const std::optional<pass_page::Claimed>& claimed = PageClaim();
  if (counter == nullptr || !claimed || claimed->check.every != pass_page::kCheckEvery) {
    state.SkipWithError("no checking pass page here");
    return;
  }
  pass_page::CheckCount checks(*claimed->check.record);
  PrepareRandomOnce();
  double value = 1.0;
  const auto plain = [&] { value = CountedBlock<Fill, 0>(value, *counter); };
  const auto checked = [&] {
    if constexpr (kChecked) {
      value = CheckedBlock<Fill>(value, *counter, claimed->check, checks);
    } else {
      value = CountedBlock<Fill, 1>(value, *counter);
    }
  };
  const auto time = [](const auto& block) {
    const auto start = std::chrono::steady_clock::now();
    block();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  bool plain_first = true;
  for (auto _ : state) {
    double plain_time = 0;
    double checked_time = 0;
    if (plain_first) {
      plain_time = time(plain);
      checked_time = time(checked);
    } else {
      checked_time = time(checked);
      plain_time = time(plain);
    }
    ratios.push_back(checked_time / plain_time);
    plain_first = !plain_first;
  }
  std::ranges::nth_element(ratios, ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2));
  state.counters["cost_percent"] = (ratios[ratios.size() / 2] - 1) * 100;
  if (kChecked && pass_page::Read(*claimed->check.record).mismatches > 0)
    state.SkipWithError("a check failed");
  state.SetItemsProcessed(state.iterations() * 2 * kRounds *
                          static_cast<std::int64_t>(pass_page::kCheckEvery));
}
BENCHMARK(BM_CheckCostPaired<platform::FillRandom, true>)->Name("BM_CheckCostPairedWithOsRandom");
BENCHMARK(BM_CheckCostPaired<platform::FillRandom, false>)->Name("BM_CheckCostPairedWithOsRandomControl");
BENCHMARK(BM_CheckCostPaired<FillFromMemory, true>)->Name("BM_CheckCostPairedWithMemorySource");

}  // namespace

BENCHMARK_MAIN();

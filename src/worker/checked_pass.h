#pragma once

// A checking worker's passes: its load passes as any worker runs them, and
// once every so many a known answer and a repeat of the last pass, each
// folded anew and compared bit for bit.

#include <array>
#include <bit>
#include <cstdint>

#include "pass_page_layout.h"
#include "worker/load_pass.h"
#include "worker/xoshiro256ss.h"

namespace worker {

/// Hides `value` from the optimiser: after this it may hold anything, so
/// that what is computed from it is computed here, at run time, and never
/// taken from an earlier computation of the same.
template <typename T>
inline void Opaque(T& value) {
  asm volatile("" : "+m"(value));
}

/// The last pass of a round, kept for its repeat: its seed, the value it
/// started from (after the reset) and its result. `completed` false: its
/// request failed, so it was abandoned and is not repeated.
struct KeptPass {
  std::array<std::uint64_t, 4> seed{};
  double start = 0;
  double result = 0;
  bool completed = false;
  void operator()(const std::array<std::uint64_t, 4>& kept_seed, double kept_start, double kept_result) {
    seed = kept_seed;
    start = kept_start;
    result = kept_result;
    completed = true;
  }
};

/// What a checking worker keeps of a pass that is not the last of a round:
/// nothing. A type of its own, so that its passes are an instantiation of
/// LoadPass apart from those of a worker that does not check, which each
/// stay inlined in their loop alone.
struct NotKept {
  void operator()(const std::array<std::uint64_t, 4>& /*seed*/, double /*start*/, double /*result*/) {}
};

/// The bits of the fold of `seed` on `value`, computed anew on every call.
[[gnu::noinline]] inline std::uint64_t CheckFold(std::array<std::uint64_t, 4> seed, double value) {
  Opaque(seed);
  Opaque(value);
  Xoshiro256ss generator(seed);
  return std::bit_cast<std::uint64_t>(FoldDraws(value, [&generator] { return generator.NextDouble(); }));
}

/// The two checks, each told to `record` (a pass_page::CheckCount, or any
/// type with Checked() and Mismatch(kind, expected, got)): the known answer
/// of `request`, and a repeat of `kept` where it completed.
template <typename Record>
[[gnu::noinline]] void RunChecks(const pass_page::CheckRequest& request, const KeptPass& kept,
                                 Record& record) {
  record.Checked();
  const std::array<std::uint64_t, 4> known_seed = {request.known_seed[0], request.known_seed[1],
                                                   request.known_seed[2], request.known_seed[3]};
  const std::uint64_t known = CheckFold(known_seed, std::bit_cast<double>(request.known_value));
  if (known != request.known_result)
    record.Mismatch(pass_page::CheckKind::kKnownAnswer, request.known_result, known);
  if (!kept.completed) return;
  const auto first = std::bit_cast<std::uint64_t>(kept.result);
  const std::uint64_t again = CheckFold(kept.seed, kept.start);
  if (again != first) record.Mismatch(pass_page::CheckKind::kRepeat, first, again);
}

/// One round of a checking worker: `request.every` passes as the worker
/// runs them (an abandoned pass counts for the round but not in `passes`),
/// the last of them kept, then the checks. Each value goes to `sink`.
template <typename FillRandom, typename Passes, typename Record>
double CheckedRound(double value, FillRandom&& fill_random, Passes& passes,
                    const pass_page::CheckRequest& request, Record& record, volatile double& sink) {
  // Counted down in a register of its own: the page's cells that a pass
  // stores to might, for all the optimiser knows, be where `request` is.
  for (std::uint64_t left = request.every; left > 1; --left) {
    try {
      value = LoadPass(value, fill_random, passes, NotKept{});
    } catch (...) {
      // An abandoned pass, and not counted.
    }
    sink = value;
  }
  KeptPass kept;
  try {
    value = LoadPass(value, fill_random, passes, kept);
  } catch (...) {
    kept.completed = false;
  }
  sink = value;
  RunChecks(request, kept, record);
  return value;
}

}  // namespace worker

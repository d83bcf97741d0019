#include <cstdint>
#include <optional>
#include <string>

#include "decimal.h"
#include "platform/affinity.h"
#include "platform/pass_page.h"
#include "platform/process.h"
#include "platform/random.h"
#include "program.h"
#include "worker/checked_pass.h"
#include "worker/load_pass.h"

namespace {

// Every pass stores its result here, so that the optimiser must carry out each
// pass's request, draws and operations although nothing reads the value.
volatile double g_load_sink = 0.0;

// The load loop of a worker that counts its completed passes on the soak's
// page, kept apart (and out of line) so that the loop of a worker without a
// page stays as it was, instruction for instruction.
// Count is pass_page::OwnCount, or on a crowded line SharedCount.
template <typename Count>
[[noreturn, gnu::noinline]] void CountedRunCore(Count passes) {
  double value = 1.0;
  for (;;) {
    try {
      value = worker::CountedLoadPass(value, platform::FillRandom, passes);
    } catch (...) {
      // As below: an abandoned pass, and not counted.
    }
    g_load_sink = value;
  }
}

// The load loop of a worker that the page asks to check its work: rounds of
// passes, each closed by the checks (worker::CheckedRound). Apart from the
// others, so that theirs stay as they were.
template <typename Count>
[[noreturn, gnu::noinline]] void CheckedRunCore(Count passes, const pass_page::CheckRequest request) {
  pass_page::CheckCount checks(*request.record);
  double value = 1.0;
  for (;;) value = worker::CheckedRound(value, platform::FillRandom, passes, request, checks, g_load_sink);
}

}  // namespace

std::int64_t Program::CalculateProcessAffinity(std::int32_t index) {
  if (index >= 63) return static_cast<std::int64_t>(std::uint64_t{1} << 63);
  return std::int64_t{1} << index;
}

void Program::RunCore(std::int32_t index) {
  if (const auto error = platform::PinCurrentProcess(index, CalculateProcessAffinity(index))) {
    platform::FailFast(u"Cannot pin this process to processor " + Decimal(index) + u": " + error->message +
                       u" (error " + Decimal(error->code) + u")");
  }
  platform::PrepareRandom();
  if (const std::optional<pass_page::Claimed> claimed = platform::AttachPassCounter(index)) {
    if (claimed->check.every > 0) {
      if (claimed->shared) CheckedRunCore(pass_page::SharedCount(*claimed->cell), claimed->check);
      CheckedRunCore(pass_page::OwnCount(*claimed->cell), claimed->check);
    }
    if (claimed->shared) CountedRunCore(pass_page::SharedCount(*claimed->cell));
    CountedRunCore(pass_page::OwnCount(*claimed->cell));
  }
  double value = 1.0;
  for (;;) {
    try {
      value = worker::LoadPass(value, platform::FillRandom);
    } catch (...) {
      // A failed pass is abandoned silently; the next one starts at once.
    }
    g_load_sink = value;
  }
}

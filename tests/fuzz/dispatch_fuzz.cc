// The front end's decision for any command line, checked against its rules.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "decimal.h"
#include "dispatch_table.h"
#include "front_end/dispatch.h"
#include "front_end/int_parse.h"
#include "fuzz/fuzz_input.h"
#include "unit/fake_culture.h"

namespace {

using front_end::Action;

// Aborts instead of returning a result, because libFuzzer takes an abort as a crash and keeps the
// input that caused it. Unlike assert, this still works when NDEBUG is defined.
[[noreturn]] void Fail() { std::abort(); }
void Check(bool condition) {
  if (!condition) Fail();
}

using dispatch_table::NoCore;
using dispatch_table::NoCount;

void CheckCores(const std::vector<std::u16string>& arguments, std::int32_t p,
                const platform::Culture& culture, const front_end::Decision& decision) {
  // Each argument is either handed on, in order, or named in a skipped line.
  std::vector<std::int32_t> accepted;
  std::vector<std::u16string> lines;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto index = front_end::ParseInt32(arguments[i], culture);
    if (index && *index < p) {
      accepted.push_back(*index);
    } else {
      lines.push_back(dispatch_table::UnknownCore(arguments[i]));
    }
  }
  if (accepted.empty()) {
    lines.push_back(NoCore());
    Check(decision.action == Action::kExit && decision.status == -2);
  } else {
    Check(decision.action == Action::kRunIndices && decision.indices == accepted);
    for (const std::int32_t index : decision.indices) Check(index < p);
  }
  Check(decision.lines == lines);
}

void CheckCount(const std::vector<std::u16string>& arguments, std::int32_t p,
                const platform::Culture& culture, const front_end::Decision& decision) {
  if (decision.action == Action::kExit) {
    Check(decision.status == -3 && decision.lines == std::vector<std::u16string>{NoCount()});
    const auto count = front_end::ParseInt32(arguments[1], culture);
    Check(!count || *count < 0);
    return;
  }
  Check(decision.action == Action::kRunCount);
  Check(decision.count >= 0 && decision.count <= p);
  if (decision.lines.empty()) return;
  const auto count = front_end::ParseInt32(arguments[1], culture);
  Check(count && *count > p && decision.count == p);
  Check(decision.lines == std::vector<std::u16string>{dispatch_table::Exceeds(Decimal(p), Decimal(*count))});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input input = fuzz::Read(data, size);
  const FakeCulture culture(fuzz::SignsFor(input.culture));
  const std::int32_t p = input.processor_count;
  const auto& arguments = input.arguments;
  const front_end::Decision decision = front_end::Decide(
      arguments, [p] { return p; }, culture);

  const std::u16string mode = arguments.empty() ? u"" : culture.ToLower(arguments[0]);
  const bool one_more = arguments.size() == 2;
  if (arguments.empty() || (mode != u"core" && mode != u"cores" && mode != u"count") ||
      (mode != u"cores" && !one_more)) {
    Check(decision.action == Action::kPrintHelp && decision.status == 1 && decision.lines.empty());
    return 0;
  }
  if (mode == u"core") {
    if (decision.action == Action::kRunCore) {
      Check(decision.index >= 0 && decision.index < p && decision.lines.empty());
    } else {
      Check(decision.action == Action::kExit && decision.status == -2 &&
            decision.lines == std::vector<std::u16string>{NoCore()});
    }
  } else if (mode == u"cores") {
    CheckCores(arguments, p, culture, decision);
  } else {
    CheckCount(arguments, p, culture, decision);
  }
  return 0;
}

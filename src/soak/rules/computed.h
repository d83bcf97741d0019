#pragma once

// The rule `computed`: a processor whose workers computed a wrong result
// fails.

#include <cstdint>
#include <string>

#include "soak/rules/figures.h"
#include "soak/rules/verdict.h"

namespace soak {

/// computed: any wrong result of the workers' checks (a known answer, or a
/// repeat of a pass, that came back other than its first fold) fails, with
/// how many, the first's time and what was expected and what came; not
/// judged without a pass page, or where its workers ran no check (a program
/// that takes no page).
RuleResult ComputedRule(const CpuSummary& summary, const SoakEnd& end);

/// A double's bits as C's "%a" writes them: "0x1.8p+0", "-0x0p+0", "inf", "nan".
std::string HexDouble(std::uint64_t bits);

}  // namespace soak

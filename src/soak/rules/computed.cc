#include "soak/rules/computed.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#include "soak/rules/format.h"

namespace soak {

std::string HexDouble(std::uint64_t bits) {
  const auto value = std::bit_cast<double>(bits);
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return std::signbit(value) ? "-inf" : "inf";
  std::array<char, 32> digits{};
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), std::fabs(value), std::chars_format::hex);
  const std::string text(digits.data(), error == std::errc() ? end : digits.data());
  return (std::signbit(value) ? "-0x" : "0x") + text;
}

RuleResult ComputedRule(const CpuSummary& summary, const SoakEnd& end) {
  const char* const kRule = "computed";
  if (!end.has_pass_count) {
    return {
        kRule, RuleStatus::kNotJudged, end.no_pass_count.value_or("no pass page, so no checked work"), {}};
  }
  const std::optional<CheckFigures>& checks = summary.checks;
  if (!checks || (checks->checks == 0 && checks->mismatches == 0)) {
    return {kRule,
            RuleStatus::kNotJudged,
            end.ended ? "its workers ran no check: the program takes no pass page" : "no check yet",
            {}};
  }
  if (checks->mismatches == 0) return {kRule, RuleStatus::kPassed, {}, {}};
  const std::uint64_t times = checks->mismatches;
  std::string why = "computed a wrong result " +
                    (times == 1 ? std::string("once") : std::to_string(times) + " times") + " (first at " +
                    SecondsShort(checks->first_at_s.value_or(0));
  if (checks->first_kind != pass_page::CheckKind::kNone) {
    why += std::string(checks->first_kind == pass_page::CheckKind::kKnownAnswer ? ": a known answer of "
                                                                                : ": a repeated pass of ") +
           HexDouble(checks->first_expected) + " came back " + HexDouble(checks->first_got);
  }
  // Nothing from outside makes a pass fold to another value: the core's own.
  return {kRule, RuleStatus::kFailed, why + ")",
          Cause{.kind = CauseKind::kCore, .outside = false, .text = "the core itself computed wrong"}};
}

}  // namespace soak

#pragma once

// The soak's one home for numbers, times and lists as text: every line,
// table, file and message writes them through these, whatever the culture.

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

/// `value` with `decimals` digits after a '.', never "-0". A value that is
/// not finite is written as "0", one beyond 1e18 as 1e18.
std::string FixedText(double value, int decimals);

/// The shortest text that reads back as `value` ("0.925", "1234567", "1e+20"),
/// whatever the culture; "0" for a value that is not finite.
std::string ShortestText(double value);

/// A share as a percentage with one decimal, no sign: 0.925 -> "92.5".
std::string PercentText(double share);

/// A share as a percentage with one decimal and " %": "92.5 %".
std::string PercentWithSign(double share);

/// A share as a percentage with one decimal, or more (up to 3) where `other`
/// would read the same: "89.95 %" beside "90.00 %".
std::string PercentBeside(double share, double other);

/// A threshold as a person set it: "90%", "12.5%".
std::string ThresholdText(double share);

/// Three significant digits and an SI prefix: "0", "950", "12.3k", "1.23M".
std::string SiText(double value);

/// An axis label: at most one decimal below 10, an SI prefix up to T: "950", "12k", "1.5M".
std::string AxisText(double value);

/// A work rate: three significant digits; from 1000 on as "1.20e6".
std::string RateText(double rate);

/// Seconds as a rule tells them: "30 s", "2.5 s".
std::string SecondsShort(double seconds);

/// "2.5 s", "45 s", "10 min", "2 h 5 min", "3 d 4 h": the two largest units.
std::string SecondsText(double seconds);

/// Milliseconds rounded to whole seconds: "5 s".
std::string WholeSeconds(std::int64_t milliseconds);

/// "0-3,7": ascending processors as ranges; "none" for none.
std::string CpuList(const std::vector<std::int32_t>& cpus);

/// "2026-12-21 00:06:10 UTC" for seconds since 1970.
std::string UtcClock(double since_1970);

/// "2026-12-21T00:06:10Z" (ISO 8601) for seconds since 1970.
std::string IsoUtc(double since_1970);

}  // namespace soak

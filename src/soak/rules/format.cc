#include "soak/rules/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

namespace soak {
namespace {

constexpr std::array<std::string_view, 7> kPrefixes = {"", "k", "M", "G", "T", "P", "E"};

std::string TwoDigits(long long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// The date and the time of day, in UTC, of seconds since 1970, joined by `between`.
std::string UtcText(double since_1970, std::string_view between) {
  using std::chrono::duration_cast;
  const auto seconds =
      std::chrono::sys_seconds(std::chrono::seconds(static_cast<long long>(std::floor(since_1970))));
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  return std::to_string(static_cast<int>(date.year())) + "-" +
         TwoDigits(static_cast<unsigned>(date.month())) + "-" + TwoDigits(static_cast<unsigned>(date.day())) +
         std::string(between) + TwoDigits(time.hours().count()) + ":" + TwoDigits(time.minutes().count()) +
         ":" + TwoDigits(time.seconds().count());
}

}  // namespace

std::string FixedText(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  value = std::clamp(value, -1e18, 1e18);
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  std::string text(buffer.data(), result.ptr);
  if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-') text.erase(0, 1);
  return text;
}

std::string ShortestText(double value) {
  if (!std::isfinite(value)) return "0";
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), result.ptr};
}

std::string PercentText(double share) { return FixedText(share * 100, 1); }

std::string PercentWithSign(double share) { return PercentText(share) + " %"; }

std::string PercentBeside(double share, double other) {
  int decimals = 1;
  while (decimals < 3 && FixedText(share * 100, decimals) == FixedText(other * 100, decimals)) ++decimals;
  return FixedText(share * 100, decimals) + " %";
}

std::string ThresholdText(double share) {
  std::string text = FixedText(share * 100, 1);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "%";
}

std::string SiText(double value) {
  if (value == 0) return "0";
  std::size_t prefix = 0;
  double scaled = value;
  while (std::fabs(scaled) >= 999.5 && prefix + 1 < kPrefixes.size()) {
    scaled /= 1000;
    ++prefix;
  }
  const double size = std::fabs(scaled);
  const int decimals = size >= 99.95 ? 0 : size >= 9.995 ? 1 : 2;
  return FixedText(scaled, decimals) + std::string(kPrefixes[prefix]);
}

std::string AxisText(double value) {
  constexpr std::size_t kAxisPrefixes = 5;  // up to T
  std::size_t prefix = 0;
  while (std::fabs(value) >= 1000 && prefix + 1 < kAxisPrefixes) {
    value /= 1000;
    ++prefix;
  }
  return FixedText(value, std::fabs(value) < 10 && value != std::floor(value) ? 1 : 0) +
         std::string(kPrefixes[prefix]);
}

std::string RateText(double rate) {
  if (rate < 999.5) return FixedText(rate, rate < 9.995 ? 2 : rate < 99.95 ? 1 : 0);
  int exponent = 0;
  double mantissa = rate;
  while (mantissa >= 9.995) {
    mantissa /= 10;
    ++exponent;
  }
  return FixedText(mantissa, 2) + "e" + std::to_string(exponent);
}

std::string SecondsShort(double seconds) {
  return FixedText(seconds, std::fabs(seconds - std::round(seconds)) < 0.05 ? 0 : 1) + " s";
}

std::string SecondsText(double seconds) {
  if (seconds < 59.95) {
    const std::string text = FixedText(seconds, 1);
    return (text.ends_with(".0") ? text.substr(0, text.size() - 2) : text) + " s";
  }
  static constexpr std::array<std::pair<long long, std::string_view>, 4> kUnits = {
      {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}}};
  long long left = std::llround(seconds);
  std::string text;
  int shown = 0;
  for (const auto& [size, name] : kUnits) {
    const long long count = left / size;
    left %= size;
    if (count == 0 && shown == 0) continue;
    if (shown == 2) break;
    ++shown;
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + " " + std::string(name);
  }
  return text;
}

std::string WholeSeconds(std::int64_t milliseconds) {
  return std::to_string((milliseconds + 500) / 1000) + " s";
}

std::string CpuList(const std::vector<std::int32_t>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

std::string UtcClock(double since_1970) { return UtcText(since_1970, " ") + " UTC"; }

std::string IsoUtc(double since_1970) { return UtcText(since_1970, "T") + "Z"; }

}  // namespace soak

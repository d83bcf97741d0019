#include "front_end/int_parse.h"

#include <algorithm>
#include <array>

namespace front_end {
namespace {

bool IsWhiteSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Dash-like characters that stand for a negative sign in some cultures; where a
// culture's negative sign is one of them, the plain '-' is read as negative too.
constexpr std::array<char16_t, 7> kDashSigns = {u'\u2012', u'\u207B', u'\u208B', u'\u2212',
                                                u'\u2796', u'\uFE63', u'\uFF0D'};

bool ConsumePrefix(std::u16string_view& text, std::u16string_view prefix) {
  if (prefix.empty() || !text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Consumes one sign at the front of `text`; true when it is negative.
bool ConsumeSign(std::u16string_view& text, const platform::NumberSigns& signs) {
  if (text.empty()) return false;
  if (signs.positive == u"+" && signs.negative == u"-") {
    if (text.front() == u'+' || text.front() == u'-') {
      const bool negative = text.front() == u'-';
      text.remove_prefix(1);
      return negative;
    }
    return false;
  }
  if (text.front() == u'-' && signs.negative.size() == 1 &&
      std::ranges::find(kDashSigns, signs.negative.front()) != kDashSigns.end()) {
    text.remove_prefix(1);
    return true;
  }
  if (ConsumePrefix(text, signs.positive)) return false;
  return ConsumePrefix(text, signs.negative);
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::u16string_view text, const platform::NumberSigns& signs) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);

  const bool negative = ConsumeSign(text, signs);
  if (text.empty() || !IsAsciiDigit(text.front())) return std::nullopt;

  const std::int64_t limit = negative ? std::int64_t{2147483648} : std::int64_t{2147483647};
  std::int64_t magnitude = 0;
  for (const char16_t c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + (c - u'0');
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> ParseInt32(std::u16string_view text, const platform::Culture& culture) {
  const std::size_t first = text.find_first_not_of(u" \t\n\v\f\r");
  if (first != std::u16string_view::npos && IsAsciiDigit(text[first]))
    return ParseInt32(text, platform::NumberSigns{});
  return ParseInt32(text, culture.Signs());
}

}  // namespace front_end

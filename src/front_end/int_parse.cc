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

// Bidi marks that some cultures put around a sign to keep it beside its
// digits in right-to-left text: LRM, RLM and ALM.
bool IsBidiMark(char16_t c) { return c == u'\u200E' || c == u'\u200F' || c == u'\u061C'; }

// The sign without the bidi marks around it ("\u200E-" is "-").
std::u16string_view Bare(std::u16string_view sign) {
  while (!sign.empty() && IsBidiMark(sign.front())) sign.remove_prefix(1);
  while (!sign.empty() && IsBidiMark(sign.back())) sign.remove_suffix(1);
  return sign;
}

// Consumes one sign at the front of `text`; true when it is negative. A sign
// that the culture writes with bidi marks is read without them as well.
bool ConsumeSign(std::u16string_view& text, const platform::NumberSigns& signs) {
  if (text.empty()) return false;
  const std::u16string_view positive = Bare(signs.positive);
  const std::u16string_view negative = Bare(signs.negative);
  if (positive == u"+" && negative == u"-" && (text.front() == u'+' || text.front() == u'-')) {
    const bool is_negative = text.front() == u'-';
    text.remove_prefix(1);
    return is_negative;
  }
  if (text.front() == u'-' && negative.size() == 1 &&
      std::ranges::find(kDashSigns, negative.front()) != kDashSigns.end()) {
    text.remove_prefix(1);
    return true;
  }
  if (ConsumePrefix(text, signs.positive) || ConsumePrefix(text, positive)) return false;
  return ConsumePrefix(text, signs.negative) || ConsumePrefix(text, negative);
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
  // Every culture's signs are "+" and "-", or "-" as a dash, at most with bidi
  // marks around them, so the rule above reads the ASCII signs under each of
  // them: text that starts with a digit or an ASCII sign needs no culture (a
  // worker reading its index never loads one).
  const std::size_t first = text.find_first_not_of(u" \t\n\v\f\r");
  if (first != std::u16string_view::npos &&
      (IsAsciiDigit(text[first]) || text[first] == u'+' || text[first] == u'-')) {
    return ParseInt32(text, platform::NumberSigns{u"+", u"-"});
  }
  return ParseInt32(text, culture.Signs());
}

}  // namespace front_end

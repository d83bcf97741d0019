#include "front_end/int_parse.h"

#include "ascii.h"

namespace front_end {
namespace {

bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool ConsumePrefix(std::u16string_view& text, std::u16string_view prefix) {
  if (prefix.empty() || !text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Bidi marks that some cultures put around a sign to keep it beside its
// digits in right-to-left text: LRM, RLM and ALM.
bool IsBidiMark(char16_t c) { return c == u'\u200E' || c == u'\u200F' || c == u'\u061C'; }

// The sign without the bidi marks around it ("\u200E\u2212" is "\u2212").
std::u16string_view Bare(std::u16string_view sign) {
  while (!sign.empty() && IsBidiMark(sign.front())) sign.remove_prefix(1);
  while (!sign.empty() && IsBidiMark(sign.back())) sign.remove_suffix(1);
  return sign;
}

// Consumes the culture's sign at the front of `text`, as the culture writes
// it or without its bidi marks; none when neither is there.
std::optional<bool> ConsumeCultureSign(std::u16string_view& text, const platform::NumberSigns& signs) {
  if (ConsumePrefix(text, signs.positive) || ConsumePrefix(text, Bare(signs.positive))) return false;
  if (ConsumePrefix(text, signs.negative) || ConsumePrefix(text, Bare(signs.negative))) return true;
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::u16string_view text, const platform::Culture& culture) {
  while (!text.empty() && IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  // Every culture's signs are "+" and "-", or others beside them that ASCII
  // text cannot hold, so the ASCII signs read alike under each of them and
  // need no culture library.
  bool negative = false;
  if (text.front() == u'+' || text.front() == u'-') {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  } else if (!IsAsciiDigit(text.front())) {
    const auto sign = ConsumeCultureSign(text, culture.Signs());
    if (!sign) return std::nullopt;
    negative = *sign;
  }
  if (text.empty()) return std::nullopt;

  const std::int64_t limit = negative ? std::int64_t{2147483648} : std::int64_t{2147483647};
  std::int64_t magnitude = 0;
  for (const char16_t c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + (c - u'0');
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace front_end

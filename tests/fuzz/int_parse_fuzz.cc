// The integer parse against a plain reference reading of the same text.

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "front_end/int_parse.h"
#include "fuzz/fuzz_input.h"
#include "unit/fake_culture.h"

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The value of a run of ASCII digits, or none beyond 2^31.
std::optional<std::int64_t> Digits(std::u16string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char16_t c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - u'0');
    if (value > 2147483648) return std::nullopt;
  }
  return value;
}

[[noreturn]] void Fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input input = fuzz::Read(data, size);
  const platform::NumberSigns& signs = fuzz::SignsFor(input.culture);
  const FakeCulture culture(signs);
  for (const std::u16string& text : input.arguments) {
    const std::optional<std::int32_t> parsed = front_end::ParseInt32(text, culture);

    std::u16string_view core(text);
    while (!core.empty() && IsSpace(core.front())) core.remove_prefix(1);
    while (!core.empty() && IsSpace(core.back())) core.remove_suffix(1);
    const std::size_t first_digit = core.find_first_of(u"0123456789");
    const std::u16string_view sign = core.substr(0, std::min(first_digit, core.size()));
    const auto magnitude =
        first_digit == std::u16string_view::npos ? std::nullopt : Digits(core.substr(first_digit));

    // Whatever parses is a sign text followed by nothing but digits, and its
    // value is what those digits say.
    if (parsed) {
      if (!magnitude) Fail();
      const bool negative = *parsed < 0 || (sign != u"" && sign != u"+" && sign != signs.positive);
      const std::int64_t expected = negative ? -*magnitude : *magnitude;
      if (expected != *parsed) Fail();
    }
    // Under "+"/"-" the reference reading is complete: optional blanks, one
    // optional sign, digits, optional blanks, in range.
    if (signs.positive == u"+" && signs.negative == u"-") {
      const bool plain_sign = sign.empty() || sign == u"+" || sign == u"-";
      const bool in_range =
          magnitude && (*magnitude <= 2147483647 || (sign == u"-" && *magnitude == 2147483648));
      if (parsed.has_value() != (plain_sign && in_range)) Fail();
    }
  }
  return 0;
}

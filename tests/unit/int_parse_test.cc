/*
 * Checks front_end::ParseInt32 with tables of texts and the values they must give, or no value
 * where the text must be refused. ExpectParses runs a table under one set of signs through
 * FakeCulture, so no ICU data is involved. The last test uses a culture of its own that counts how
 * often its signs are requested.
 */
#include "front_end/int_parse.h"

#include <gtest/gtest.h>

#include <optional>

#include "unit/fake_culture.h"

namespace {

using front_end::ParseInt32;
using platform::NumberSigns;

// Holds only a view of the text. Some rows below build theirs from temporary strings, which live
// until the ExpectParses call ends; the same rows kept in a variable would point to freed text.
struct ParseCase {
  std::u16string_view text;
  std::optional<std::int32_t> expected;
};

const NumberSigns kPlain{u"+", u"-"};
const NumberSigns kUnicodeMinus{u"+", u"\u2212"};              // Swedish
const NumberSigns kTwoCharacter{u"\u200E+", u"\u200E\u2212"};  // Persian

void ExpectParses(const NumberSigns& signs, std::initializer_list<ParseCase> cases) {
  for (const ParseCase& c : cases) {
    // Narrowed for the failure message only; characters outside ASCII come out unreadable there,
    // but the parse gets the full text.
    const std::string shown(c.text.begin(), c.text.end());
    EXPECT_EQ(ParseInt32(c.text, FakeCulture(signs)), c.expected) << "text: \"" << shown << "\"";
  }
}

// Covers both ends of the 32-bit range: 2147483647 and -2147483648 are read, and one step further
// is refused. Leading zeros don't count towards overflow. Blanks are allowed around the number but
// not between sign and digits. The smallest value is written as a subtraction because 2147483648
// does not fit an int.
TEST(IntParse, PlainSigns) {
  ExpectParses(kPlain, {
                           {u"0", 0},
                           {u"7", 7},
                           {u"-0", 0},
                           {u"+0", 0},
                           {u"000", 0},
                           {u" 0 ", 0},
                           {u"\t\n\v\f\r12\r\n", 12},
                           {u"0012", 12},
                           {u"+12", 12},
                           {u"-5", -5},
                           {u"2147483647", 2147483647},
                           {u"-2147483648", -2147483647 - 1},
                           {u"00000000000000002147483647", 2147483647},
                           {u"2147483648", std::nullopt},
                           {u"-2147483649", std::nullopt},
                           {u"99999999999999999999999", std::nullopt},
                           {u"", std::nullopt},
                           {u"   ", std::nullopt},
                           {u"-", std::nullopt},
                           {u"+", std::nullopt},
                           {u"- 1", std::nullopt},
                           {u"--1", std::nullopt},
                           {u"+-1", std::nullopt},
                           {u"1-", std::nullopt},
                           {u"1.0", std::nullopt},
                           {u"1,0", std::nullopt},
                           {u"1,000", std::nullopt},
                           {u"0x1", std::nullopt},
                           {u"1e0", std::nullopt},
                           {u"(1)", std::nullopt},
                           {u"abc", std::nullopt},
                           {u"1 2", std::nullopt},
                           {u"\u0661", std::nullopt},   // Arabic-Indic digit one
                           {u"\uFF11", std::nullopt},   // full-width digit one
                           {u"\u00A01", std::nullopt},  // no-break space is not white space here
                           {u"\u22121", std::nullopt},  // U+2212 is not a sign of this culture
                       });
}

// The culture's minus and the ASCII one both read, but not one after the other. The smallest value
// is tried with U+2212 too, since its magnitude is one more than the largest positive value and
// needs the sign to be known.
TEST(IntParse, OneCharacterDashSign) {
  ExpectParses(kUnicodeMinus, {
                                  {u"-3", -3},
                                  {u"\u22123", -3},
                                  {u"+3", 3},
                                  {u"\u2212", std::nullopt},
                                  {u"\u2212-3", std::nullopt},
                                  {u"\u2212"
                                   u"2147483648",
                                   -2147483647 - 1},
                              });
}

// Signs that ICU writes with bidi marks: the culture's own form, the bare
// sign and the ASCII one all read.
TEST(IntParse, BidiMarkedSigns) {
  // The names only label the trace; the parse sees just the sign texts written here. The last
  // entry has a mark on both sides of the sign, so the digits follow a mark rather than the sign
  // itself.
  const struct {
    const char* culture;
    NumberSigns signs;
  } cultures[] = {
      {"fa_IR", {u"\u200E+", u"\u200E\u2212"}},     {"he_IL", {u"\u200E+", u"\u200E-"}},
      {"ar_SA", {u"\u061C+", u"\u061C-"}},          {"ckb", {u"\u200F+", u"\u200F-"}},
      {"ks", {u"\u200E+\u200E", u"\u200E-\u200E"}},
  };
  for (const auto& c : cultures) {
    SCOPED_TRACE(c.culture);
    // A mark without a sign is refused, and so are two signs in a row, whichever of the two is the
    // culture's own.
    ExpectParses(c.signs, {
                              {u"-0", 0},
                              {u"+0", 0},
                              {u"-5", -5},
                              {u"+5", 5},
                              {u"5", 5},
                              {c.signs.negative + u"5", -5},
                              {c.signs.positive + u"5", 5},
                              {c.signs.negative + u"2147483648", -2147483647 - 1},
                              {u"\u200E5", std::nullopt},
                              {u"\u061C5", std::nullopt},
                              {u"--5", std::nullopt},
                              {c.signs.negative + u"-5", std::nullopt},
                              {u"-" + c.signs.negative + u"5", std::nullopt},
                          });
  }
  // The minus inside the marked sign also reads on its own, so text that has lost its invisible
  // mark still gives -5.
  ExpectParses(kTwoCharacter, {{u"\u22125", -5}, {u"\u200E\u22125", -5}});
}

// An empty text is a prefix of every string, so it must not be taken for a sign that was found.
// "x4" stays refused, while "+4" still reads through the ASCII sign.
TEST(IntParse, EmptySignTextsMatchNothing) {
  ExpectParses(NumberSigns{u"", u"\u2212"}, {{u"\u22124", -4}, {u"4", 4}, {u"+4", 4}, {u"x4", std::nullopt}});
}

// The culture's signs are asked for only for text that starts with neither a
// digit nor an ASCII sign: an index in ASCII loads no culture library.
TEST(IntParse, AsksTheCultureOnlyForItsOwnSigns) {
  class CountingCulture final : public platform::Culture {
   public:
    std::u16string ToLower(std::u16string_view text) const override { return std::u16string(text); }
    bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) const override { return a == b; }
    NumberSigns Signs() const override {
      ++asked;
      return {u"+", u"\u2212"};
    }
    // Mutable because Signs is const in the interface and still has to count its calls.
    mutable int asked = 0;
  };
  // "-x" does not ask, because its ASCII sign settles the matter even though the text is then
  // refused. "x" does ask, since it could begin a sign of the culture. The first character is
  // judged after leading blanks, so " +1" doesn't ask either.
  const struct {
    std::u16string_view text;
    bool asks;
  } cases[] = {{u"-1", false}, {u" +1", false},    {u"\t7", false},     {u"", false}, {u"  ", false},
               {u"-x", false}, {u"\u22121", true}, {u" \u22121", true}, {u"x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // A new culture for each case starts the count at zero. The parsed value is ignored, as only
    // the calls matter here.
    const CountingCulture culture;
    ParseInt32(c.text, culture);
    // Expects exactly one call, so asking separately for each sign would fail as well.
    EXPECT_EQ(culture.asked, c.asks ? 1 : 0);
  }
}

}  // namespace

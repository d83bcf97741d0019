#include "platform/windows/support.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::windows;

TEST(WindowsCodePage, BestFitIsOffWhereThePageTakesTheFlag) {
  const struct {
    std::uint32_t code_page;
    std::uint32_t flags;
  } cases[] = {
      {1252, 0x400},  {1256, 0x400}, {437, 0x400}, {932, 0x400}, {20127, 0x400}, {57001, 0x400},
      {57012, 0x400}, {65001, 0},    {65000, 0},   {54936, 0},   {52936, 0},     {50220, 0},
      {50229, 0},     {57002, 0},    {57011, 0},   {42, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NoBestFitFlags(c.code_page), c.flags) << c.code_page;
}

// Written through the system's own conversion: what best fit would show is
// in the comments.
TEST(WindowsCodePage, CharactersThePageCannotShowBecomeQuestionMarks) {
  const struct {
    std::u16string text;
    std::uint32_t code_page;
    std::string bytes;
  } cases[] = {
      {u"\uFF15", 1252, "?"},    // 5
      {u"\u22122", 1252, "?2"},  // -2
      {u"\u3000", 1252, "?"},    // a blank
      {u"\u0130", 1252, "?"},    // I
      {u"\u0663", 1256, "?"},    // 3
      {u"\u0663", 1252, "?"},    // 3
      {u"\u0639 \u00E9", 1256, "\xDA \xE9"},
      {u"\u00E9x", 1252, "\xE9x"},
      {u"\u0130", 1254, "\xDD"},
      {u"\uFF15", 932, "\x82\x54"},  // Shift JIS has it
      {u"\xD800x", 1252, "?x"},      // a lone surrogate
      {u"\uFF15\u2212\u0130", 65001, "\xEF\xBC\x95\xE2\x88\x92\xC4\xB0"},
      {u"\U0001F600", 65001, "\xF0\x9F\x98\x80"},
      {u"\xD800x\xDC00", 65001, "?x?"},
      {u"+\uFF15", 65000, "+-+/xU-"},
      {u"Unknown core number \"5\", ignore it.\r\n", 1256, "Unknown core number \"5\", ignore it.\r\n"},
      {u"\U0001F600", 1252, "?"},  // a surrogate pair is one character
      {u"a\U0001F600\U0001F600b", 932, "a??b"},
      {u"\U0001F600\xD800", 20127, "??"},
      {u"\U0001F600x", 57002, "?x"},  // under Wine: no ISCII at all, so ASCII
      // Pages Wine cannot write at all still carry a line.
      {u"No valid core, exit.\r\n", 50220, "No valid core, exit.\r\n"},
      {u"No valid core, exit.\r\n", 54936, "No valid core, exit.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToCodePage(c.text, c.code_page), c.bytes) << c.code_page;
}

TEST(WindowsCodePage, AsciiShowsEveryOtherCharacterAsOneQuestionMark) {
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"cores \U0001F600\r\n", "cores ?\r\n"},
      {u"\u00E9\xD800x\U0001F600\x7F", "??x?\x7F"},
      {u"\xDE00\xD83D", "??"},  // a pair only in this order
  };
  for (const auto& c : cases) EXPECT_EQ(ToAscii(c.text), c.bytes);
}

}  // namespace

#include "utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Utf8, ArgumentsRoundTripByteForByte) {
  const std::string cases[] = {
      "",
      "core",
      "\xC3\xA9",
      "\xE2\x88\x92"
      "3",
      "\xF0\x9F\x94\xA5",
      "\xFF",
      "a\x80z",
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xE2\x88",
      "$(rm -rf /); `x` | y",
  };
  for (const std::string& bytes : cases) EXPECT_EQ(utf8::ToBytes(utf8::FromBytes(bytes)), bytes);
  EXPECT_EQ(utf8::FromBytes("\xE2\x88\x92"
                            "3"),
            u"\u22123");
  EXPECT_EQ(utf8::FromBytes("\xF0\x9F\x94\xA5"), u"\U0001F525");
  // An undecodable byte becomes the lone surrogate 0xDC00 + byte; other lone surrogates, as below,
  // turn into U+FFFD.
  EXPECT_EQ(utf8::FromBytes("a\xFF"), u"a\xDCFF");
  EXPECT_EQ(utf8::ToBytes(u"\xD800"), "\xEF\xBF\xBD");
}

TEST(Utf8, CutAtNeverSplitsASequence) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view cut;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9z", 2, "a"},          // inside a 2-byte letter: before it
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},  // just after it
      {"\xF0\x9F\x94\xA5!", 3, ""},    // inside a 4-byte one at the start
      {"\xF0\x9F\x94\xA5!", 4, "\xF0\x9F\x94\xA5"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::CutAt(c.text, c.limit), c.cut) << c.text << " at " << c.limit;
}

}  // namespace

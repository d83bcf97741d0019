/*
 * Checks the help text for both line ends against the sizes and some of the lines the program must
 * print.
 */
#include "front_end/help_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "expected_help.h"

namespace {

TEST(HelpText, ExactCharacters) {
  const std::u16string crlf = front_end::HelpText(u"\r\n");
  EXPECT_EQ(crlf.size(), e2e::kHelpTextCrLf);
  EXPECT_TRUE(
      crlf.starts_with(u"\r\nUsage: Heatspindle count [count]\r\n       Heatspindle core  [index]\r\n"));
  EXPECT_TRUE(crlf.ends_with(u"but the first one won't.\r\n"));
  EXPECT_NE(crlf.find(u"\r\nHeatspindle count 12     - Keep first 12 cores busy.\r\n"), std::u16string::npos);
  EXPECT_NE(crlf.find(u"\r\nHeatspindle core 1       - Keep the second core busy.\r\n"),
            std::u16string::npos);

  const std::u16string lf = front_end::HelpText(u"\n");
  // The text lacks the line end that printing adds, hence the one more.
  EXPECT_EQ(lf.size() + 1, e2e::kHelpBytesLf);
  // Fifteen line ends inside the text and the added one make 16, the difference between 647 and
  // 631.
  EXPECT_EQ(std::count(lf.begin(), lf.end(), u'\n') + 1, 16);
}

}  // namespace

/*
 * Checks the texts passed to a worker and the message shown when it cannot start.
 */
#include "launcher/worker_arguments.h"

#include <gtest/gtest.h>

namespace {

// The culture's negative sign replaces the minus whole, even when it is two characters long, and
// is ignored for values from zero up. The lowest index is written as a subtraction because
// 2147483648 does not fit a 32-bit int.
TEST(WorkerArguments, IndexTexts) {
  struct Case {
    std::int32_t index;
    std::u16string_view negative_sign;
    std::u16string_view expected;
  };
  const Case cases[] = {
      {0, u"-", u"0"},
      {10, u"-", u"10"},
      {2147483647, u"-", u"2147483647"},
      {-1, u"-", u"-1"},
      {-2147483647 - 1, u"-", u"-2147483648"},
      {-3, u"\u2212", u"\u22123"},
      {-3, u"\u200E\u2212", u"\u200E\u22123"},
      {3, u"\u2212", u"3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::IndexText(c.index, c.negative_sign), c.expected) << c.index;
  }
  EXPECT_EQ(launcher::WorkerArguments(10, u"-"), (std::vector<std::u16string>{u"core", u"10"}));
}

TEST(WorkerArguments, StartFailureText) {
  EXPECT_EQ(launcher::StartFailureText(u"/home/a b", u"No such file or directory"),
            u"An error occurred trying to start process 'Heatspindle' with working directory '/home/a b'. "
            u"No such file or directory");
}

}  // namespace

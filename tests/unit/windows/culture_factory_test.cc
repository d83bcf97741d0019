/*
 * Checks lower-casing, caseless comparison and number signs of cultures made by name.
 */
#include "platform/windows/culture_factory.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::windows;

TEST(WindowsCulture, NlsCasingComparisonAndSigns) {
  const auto english = MakeNlsCulture(u"en-US");
  EXPECT_EQ(english->ToLower(u"CoRES"), u"cores");
  EXPECT_TRUE(english->EqualIgnoringCase(u"ALL", u"all"));
  EXPECT_FALSE(english->EqualIgnoringCase(u"all ", u"all"));
  EXPECT_EQ(english->Signs().positive, u"+");
  EXPECT_EQ(english->Signs().negative, u"-");
  const auto turkish = MakeNlsCulture(u"tr-TR");
  EXPECT_EQ(turkish->ToLower(u"I"), u"\u0131");
  EXPECT_EQ(turkish->ToLower(u"COUNT"), u"count");
  EXPECT_TRUE(turkish->EqualIgnoringCase(u"ALL", u"all"));
}

}  // namespace

/*
 * Runs the real ICU culture from MakeIcuCulture, first for a few locales with known results and
 * then for each locale ICU lists. That list comes from the ICU library opened at run time, and the
 * signs of each culture go through ParseInt32 to show that parser and culture agree.
 */
#include "platform/posix/culture_factory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unicode/uloc.h>
#include <unicode/uvernum.h>

#include "front_end/int_parse.h"

namespace {

using namespace platform::posix;

TEST(PosixCulture, IcuServesCasingComparisonAndSigns) {
  const auto root = MakeIcuCulture("", "", "");
  EXPECT_EQ(root->ToLower(u"CoUnT"), u"count");
  EXPECT_TRUE(root->EqualIgnoringCase(u"ALL", u"all"));
  EXPECT_TRUE(root->EqualIgnoringCase(u"aLl", u"all"));
  EXPECT_FALSE(root->EqualIgnoringCase(u"all ", u"all"));
  EXPECT_FALSE(root->EqualIgnoringCase(u"al", u"all"));
  EXPECT_EQ(root->Signs().positive, u"+");
  EXPECT_EQ(root->Signs().negative, u"-");

  const auto turkish = MakeIcuCulture("tr_TR", "tr_TR", "tr_TR");
  EXPECT_EQ(turkish->ToLower(u"CORE"), u"core");
  EXPECT_EQ(turkish->ToLower(u"I"), u"\u0131");
  EXPECT_TRUE(turkish->EqualIgnoringCase(u"ALL", u"all"));

  EXPECT_EQ(MakeIcuCulture("sv_SE", "sv_SE", "sv_SE")->Signs().negative, u"\u2212");
  const auto persian = MakeIcuCulture("fa_IR", "fa_IR", "fa_IR")->Signs();
  // Two characters: the left-to-right mark in front and the minus after it.
  EXPECT_EQ(persian.negative.size(), 2u);
  EXPECT_EQ(persian.negative.front(), u'\u200E');
}

// Every culture ICU has reads the ASCII signs, and its own ones: what lets a
// worker read an ASCII index without loading a culture.
#define ICU_NAME(function) ICU_STRING(function)  // ICU's versioned entry point names
// The # operator stops its argument from being expanded, so ICU_NAME passes it on once more. ICU's
// headers may define the function name as a macro with a version suffix, and dlsym needs the
// resulting name.
#define ICU_STRING(text) #text

TEST(PosixCulture, EveryIcuCultureReadsTheAsciiSignsAndItsOwn) {
  // The library version comes from the headers this test was built with, so the symbol names made
  // from them match.
  void* icu = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW);
  ASSERT_NE(icu, nullptr);
  const auto count = reinterpret_cast<std::int32_t (*)()>(dlsym(icu, ICU_NAME(uloc_countAvailable)));
  const auto name = reinterpret_cast<const char* (*)(std::int32_t)>(dlsym(icu, ICU_NAME(uloc_getAvailable)));
  ASSERT_NE(count, nullptr);
  ASSERT_NE(name, nullptr);
  // Guards the loop below, which would pass without checking much if ICU had little or no locale
  // data.
  ASSERT_GT(count(), 100);
  for (std::int32_t i = 0; i < count(); ++i) {
    const auto culture = MakeIcuCulture(name(i), name(i), name(i));
    const auto signs = culture->Signs();
    SCOPED_TRACE(name(i));
    EXPECT_EQ(front_end::ParseInt32(u"-7", *culture), -7);
    EXPECT_EQ(front_end::ParseInt32(u"+7", *culture), 7);
    // Signs are taken from the culture itself, so marked or non-ASCII ones are covered without
    // listing them.
    EXPECT_EQ(front_end::ParseInt32(signs.negative + u"7", *culture), -7);
    EXPECT_EQ(front_end::ParseInt32(signs.positive + u"7", *culture), 7);
  }
}

}  // namespace

#include "platform/posix/culture_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::posix;

TEST(PosixLocale, NamesFromTheEnvironment) {
  EXPECT_EQ(EffectiveLocale("de_DE.UTF-8", "fr_FR", "sv_SE"), "de_DE.UTF-8");
  EXPECT_EQ(EffectiveLocale("", "fr_FR", "sv_SE"), "fr_FR");
  EXPECT_EQ(EffectiveLocale("", "", "sv_SE"), "sv_SE");
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"", ""},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"sv_SE.UTF-8", "sv_SE"},
      {"de_DE.UTF-8@euro", "de_DE"},
      {"tr_TR", "tr_TR"},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(IcuLocaleId(name), id) << name;
}

}  // namespace

/*
 * Checks how a locale name is chosen from three candidates and turned into an ICU locale ID. The
 * leftmost non-empty candidate wins; conversion then drops the codeset after the dot and turns a
 * known modifier after @ into a script or variant.
 */
#include "platform/posix/culture_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::posix;

TEST(PosixLocale, NamesFromTheEnvironment) {
  EXPECT_EQ(EffectiveLocale("de_DE.UTF-8", "fr_FR", "sv_SE"), "de_DE.UTF-8");
  EXPECT_EQ(EffectiveLocale("", "fr_FR", "sv_SE"), "fr_FR");
  EXPECT_EQ(EffectiveLocale("", "", "sv_SE"), "sv_SE");
  // An empty ID is the result for C and POSIX, even with a codeset or modifier attached.
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"", ""},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"sv_SE.UTF-8", "sv_SE"},
      {"de_DE.UTF-8@euro", "de_DE"},
      {"tr_TR", "tr_TR"},
      // Script modifiers are ICU's script subtags, other modifiers its variants.
      {"sr_RS@latin", "sr_Latn_RS"},
      {"sr_RS.UTF-8@latin", "sr_Latn_RS"},
      {"sr@latin", "sr_Latn"},
      {"sr_RS.UTF-8", "sr_RS"},
      {"be_BY@latin", "be_Latn_BY"},
      {"uz_UZ.UTF-8@cyrillic", "uz_Cyrl_UZ"},
      {"ks_IN@devanagari", "ks_Deva_IN"},
      {"ca_ES.UTF-8@valencia", "ca_ES_VALENCIA"},
      {"aa_ER@saaho", "aa_ER_SAAHO"},
      {"ca@valencia", "ca__VALENCIA"},
      {"sv_SE@", "sv_SE"},
      {"sv_SE@a=b", "sv_SE"},
      {"C@latin", ""},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(IcuLocaleId(name), id) << name;
}

}  // namespace

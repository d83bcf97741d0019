#include "platform/posix/culture_rules.h"

namespace platform::posix {

std::string_view EffectiveLocale(std::string_view lc_all, std::string_view category, std::string_view lang) {
  if (!lc_all.empty()) return lc_all;
  if (!category.empty()) return category;
  return lang;
}

std::string IcuLocaleId(std::string_view posix_name) {
  const std::string_view language = posix_name.substr(0, posix_name.find_first_of(".@"));
  // ICU's root locale, not en_US_POSIX, whose collation tells case apart at
  // the first level and so would never find "ALL" equal to "all".
  if (language.empty() || language == "C" || language == "POSIX") return "";
  return std::string(language);
}

}  // namespace platform::posix

#include "platform/posix/culture_rules.h"

#include <algorithm>
#include <utility>

namespace platform::posix {

std::string_view EffectiveLocale(std::string_view lc_all, std::string_view category, std::string_view lang) {
  if (!lc_all.empty()) return lc_all;
  if (!category.empty()) return category;
  return lang;
}

std::string IcuLocaleId(std::string_view posix_name) {
  const std::string_view name = posix_name.substr(0, posix_name.find_first_of(".@"));
  // ICU's root locale, not en_US_POSIX, whose collation tells case apart at
  // the first level and so would never find "ALL" equal to "all".
  if (name.empty() || name == "C" || name == "POSIX") return "";
  const std::size_t at = posix_name.find('@');
  const std::string_view modifier = at == std::string_view::npos ? "" : posix_name.substr(at + 1);

  // A modifier that names a script is ICU's script subtag: ICU itself would
  // read "sr_RS@latin" as the variant sr_RS_LATIN, whose data is Cyrillic.
  constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
      {"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"devanagari", "Deva"}};
  const std::size_t underscore = name.find('_');
  for (const auto& [script_modifier, script] : kScripts) {
    if (modifier == script_modifier) {
      return std::string(name.substr(0, underscore)) + "_" + std::string(script) +
             std::string(name.substr(std::min(underscore, name.size())));
    }
  }
  // "euro" names the currency alone; any other modifier is a variant, as ICU
  // forms one from a POSIX name ("ca_ES@valencia" is ca_ES_VALENCIA).
  const bool variant = !modifier.empty() && modifier != "euro" && std::ranges::all_of(modifier, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!variant) return std::string(name);
  std::string id = std::string(name) + (underscore == std::string_view::npos ? "__" : "_");
  for (const char c : modifier) id += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return id;
}

}  // namespace platform::posix

#pragma once

#include <string>
#include <string_view>

namespace platform::posix {

/// The locale POSIX selects for a category: LC_ALL, then the category's own
/// variable, then LANG; the first that is set and not empty.
std::string_view EffectiveLocale(std::string_view lc_all, std::string_view category, std::string_view lang);

/// The ICU locale id for a POSIX locale name such as "sv_SE.UTF-8@euro": the
/// codeset dropped, a script modifier as ICU's script ("sr_RS@latin" is
/// sr_Latn_RS), "@euro" dropped, any other modifier as ICU's variant
/// ("ca_ES@valencia" is ca_ES_VALENCIA). The portable locales ("", "C",
/// "POSIX" and their variants) give ICU's root, "".
std::string IcuLocaleId(std::string_view posix_name);

}  // namespace platform::posix

#pragma once

#include <memory>
#include <string>

#include "platform/culture.h"

namespace platform::posix {

/// A culture served by ICU: lower-casing under the `casing` locale, the
/// case-blind comparison under `collation`, number signs from `numbers`
/// (ICU locale ids).
std::unique_ptr<const Culture> MakeIcuCulture(std::string casing, std::string collation, std::string numbers);

}  // namespace platform::posix

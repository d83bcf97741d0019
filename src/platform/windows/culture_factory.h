#pragma once

#include <memory>
#include <string_view>

#include "platform/culture.h"

namespace platform::windows {

/// A culture served by the NLS functions for the locale `locale_name`
/// (such as "tr-TR").
std::unique_ptr<const Culture> MakeNlsCulture(std::u16string_view locale_name);

}  // namespace platform::windows

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/culture.h"

namespace front_end {

/// Reads a signed 32-bit decimal number: optional white space around it, one
/// optional sign from `signs` (also without the bidi marks a culture may write
/// around it), ASCII digits only. Out-of-range numbers and any other text give
/// no value.
std::optional<std::int32_t> ParseInt32(std::u16string_view text, const platform::NumberSigns& signs);

/// The same, with the signs of `culture`, which are asked for only when the
/// text starts with neither a digit nor an ASCII sign, which every culture
/// reads alike: a worker reading its index never needs the culture's number
/// format.
std::optional<std::int32_t> ParseInt32(std::u16string_view text, const platform::Culture& culture);

}  // namespace front_end

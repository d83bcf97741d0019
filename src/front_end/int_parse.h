#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/culture.h"

namespace front_end {

/// Reads a signed 32-bit decimal number: optional ASCII white space around
/// it, one optional sign, ASCII digits only. The sign is the ASCII "+" or "-",
/// which every culture reads alike, or one of the culture's own sign texts,
/// also without the bidi marks it may write around them; the culture's signs
/// are asked for only when the text starts with neither a digit nor an ASCII
/// sign (an index that a launcher wrote in ASCII needs no culture library).
/// Out-of-range numbers and any other text give no value.
std::optional<std::int32_t> ParseInt32(std::u16string_view text, const platform::Culture& culture);

}  // namespace front_end

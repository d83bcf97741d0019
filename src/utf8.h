#pragma once

// UTF-8 <-> UTF-16 for the arguments and output of POSIX systems. Bytes that are not valid
// UTF-8 become the lone surrogates U+DC80..U+DCFF and turn back into the same
// bytes on the way out, so that any argument survives unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

std::u16string FromBytes(std::string_view bytes);
std::string ToBytes(std::u16string_view text);

/// The longest start of `text` of at most `limit` bytes that ends before a
/// UTF-8 sequence, never inside one.
std::string_view CutAt(std::string_view text, std::size_t limit);

}  // namespace utf8

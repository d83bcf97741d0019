#pragma once

// Text in a Windows code page without best-fit look-alikes: a character the
// page cannot show exactly becomes the page's '?', never a similar one
// ("５" is not written as "5", nor U+2212 as '-').

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::windows {

/// The WideCharToMultiByte flags that turn best fit off for `code_page`:
/// WC_NO_BEST_FIT_CHARS, or 0 for the pages that refuse every flag (UTF-8,
/// UTF-7, GB18030, HZ, ISO-2022, ISCII, Symbol).
std::uint32_t NoBestFitFlags(std::uint32_t code_page);

/// `text` in `code_page`, each character it cannot show exactly as '?';
/// empty when the page cannot be written at all.
std::string ToCodePage(std::u16string_view text, std::uint32_t code_page);

}  // namespace platform::windows

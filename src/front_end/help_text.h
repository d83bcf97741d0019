#pragma once

#include <string>
#include <string_view>

namespace front_end {

/// The usage text, its lines separated by `line_end`, beginning and ending
/// with `line_end`. Printed as one line, it gives 16 output lines.
std::u16string HelpText(std::u16string_view line_end);

}  // namespace front_end

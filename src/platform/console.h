#pragma once

#include <string_view>

namespace platform {

/// The end of an output line on this OS.
std::u16string_view LineEnd();

/// Writes `text` and LineEnd() to standard output in one write, encoded for
/// the console. A line that cannot be written (no standard output, a full
/// device, a pipe without reader) is dropped silently.
void WriteLine(std::u16string_view text);

}  // namespace platform

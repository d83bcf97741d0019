#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"
#include "utf8.h"

namespace soak {

/// Writes `text`, its lines ended by '\n', to standard output through the
/// platform's line writer: the console's code page and line end, as the
/// program's own lines.
inline void PrintLines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    platform::WriteLine(utf8::FromBytes(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

/// Writes `line` and a line end to standard error, at once, encoded as
/// PrintLines encodes standard output.
inline void PrintError(const std::string& line) { platform::WriteErrorLine(line); }

}  // namespace soak

/*
 * Builds the usage text from a fixed table of lines, ending each with whatever line end the caller
 * passes.
 */
#include "front_end/help_text.h"

#include <array>

namespace front_end {

std::u16string HelpText(std::u16string_view line_end) {
  // The size must match the entries: one too few leaves an empty view that prints as a blank line.
  // The last entry is two adjacent literals that form one line.
  static constexpr std::array<std::u16string_view, 14> kLines = {
      u"Usage: Heatspindle count [count]",
      u"       Heatspindle core  [index]",
      u"       Heatspindle cores [index 1] [index 2] ...",
      u"",
      u"count  Number of CPU cores. Use 'all' for all cores.",
      u"index  Specific CPU core index (starting from 0), multiple cores separated by spaces.",
      u"",
      u"Example:",
      u"Heatspindle count 12     - Keep first 12 cores busy.",
      u"Heatspindle count all    - Keep all cores busy.",
      u"Heatspindle core 1       - Keep the second core busy.",
      u"Heatspindle cores 2 4 10 - Keep the 3rd, 5th and 11th core busy.",
      u"",
      u"Please notes that 'Heatspindle core 0' and 'Heatspindle cores 0' are different. The second "
      u"command will fork process, but the first one won't.",
  };
  // Starting with a line end gives the blank first line.
  std::u16string text(line_end);
  for (const std::u16string_view line : kLines) {
    text += line;
    text += line_end;
  }
  return text;
}

}  // namespace front_end

#pragma once

#include <string_view>

namespace platform {

/// The end of an output line on this OS.
std::u16string_view LineEnd();

/// Writes `text` and LineEnd() to standard output in one write, encoded for
/// the console. A line that cannot be written (no standard output, a full
/// device, a pipe without reader) is dropped silently.
void WriteLine(std::u16string_view text);

/// Writes `text` as it is, with no line end added, encoded as WriteLine does:
/// for a line redrawn in place on a terminal.
void WriteText(std::u16string_view text);

/// Whether standard output is a terminal (a console on Windows).
bool OutputIsTerminal();

/// Asks the terminal on standard output to take control sequences (Windows'
/// virtual terminal processing); whether it does. POSIX terminals always do.
bool TerminalTakesControlSequences();

}  // namespace platform

#pragma once

#include <optional>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

/// The end of an output line on this OS.
std::u16string_view LineEnd();

/// Writes `text` and LineEnd() to standard output in one write, encoded for
/// the console. A line that cannot be written (no standard output, a full
/// device, a pipe without reader) is dropped; the first such failure is kept
/// for StandardOutputError.
void WriteLine(std::u16string_view text);

/// Writes `line` (UTF-8) and LineEnd() to standard error in one write,
/// encoded as WriteLine encodes standard output: both streams of one
/// console read alike (Windows: the console's code page; POSIX: the bytes as
/// they are). A line that cannot be written is dropped.
void WriteErrorLine(std::string_view line);

/// Writes `text` as it is, with no line end added, encoded as WriteLine does:
/// for a line redrawn in place on a terminal.
void WriteText(std::u16string_view text);

/// Why a line of WriteLine or WriteText could not be written, the first time
/// one could not; nothing while every one was.
std::optional<OsError> StandardOutputError();

/// Whether standard output is a terminal (a console on Windows).
bool OutputIsTerminal();

/// Asks the terminal on standard output to take control sequences (Windows'
/// virtual terminal processing); whether it does. POSIX terminals always do.
bool TerminalTakesControlSequences();

}  // namespace platform

#pragma once

// Win32 services shared by the Windows platform files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/windows/processor_rules.h"

namespace platform::windows {

/// The system's message text for an error code, untrimmed; none if it has none.
std::optional<std::u16string> SystemMessage(std::uint32_t code);

/// The OsError for an error code, its text trimmed.
OsError ErrorFromCode(std::uint32_t code);

/// Writes `text` and CR LF to the standard handle `which` (1 output, 2 error)
/// in one write, in the console's output code page; dropped when it cannot be
/// written.
void WriteLineTo(int which, std::u16string_view text);

/// What the OS reports about this process's processors, read once, at the
/// first call.
const ProcessorReadings& Processors();

}  // namespace platform::windows

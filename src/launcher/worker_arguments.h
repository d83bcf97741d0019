#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

/// The fixed name by which workers are found and started.
inline constexpr std::u16string_view kWorkerName = u"Heatspindle";

/// The index as a worker reads it back: decimal ASCII digits without leading
/// zeros, after `negative_sign` when negative.
std::u16string IndexText(std::int32_t index, std::u16string_view negative_sign);

/// The arguments after the program name that start the worker for `index`.
std::vector<std::u16string> WorkerArguments(std::int32_t index, std::u16string_view negative_sign);

/// The one-line report of a worker that could not be started.
std::u16string StartFailureText(std::u16string_view directory, std::u16string_view os_message);

}  // namespace launcher

#pragma once

#include <optional>
#include <string>

namespace platform {

/// Prepares this process to run a load: SIGCHLD back to its default, SIGPIPE
/// ignored, and the stop requests (Ctrl+C, SIGTERM, SIGHUP; Windows: the
/// console's control events) turned into StopRequested() instead of an abrupt
/// end. A stop signal that this process was started with ignored (nohup)
/// stays ignored. The load starts with every signal at its default.
void CatchStopRequests();

/// The stop request that has arrived, if any: its name ("SIGINT",
/// "SIGTERM", "SIGHUP", "Ctrl+C", ...).
std::optional<std::string> StopRequested();

}  // namespace platform

#pragma once

// What the load's wait shares with the stop requests (stop_requests.cc).

#include <csignal>

namespace platform::posix {

/// The stop signals that CatchStopRequests blocked, and SIGCHLD: what
/// LoadProcess::WaitFor waits for.
sigset_t& WaitedSignals();

/// Takes `signal_number` as the stop request, unless one came before.
void NoteStopRequest(int signal_number);

}  // namespace platform::posix

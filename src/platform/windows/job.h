#pragma once

// The kill-on-close job that a start puts its children in: the launcher's
// workers and the soak's load alike.

#include "platform/windows/support.h"

namespace platform::windows {

/// A new job that ends every process in it when its last handle closes
/// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), with the CPU rate cap that this
/// process reads from its own jobs: a child counts its processors by its
/// innermost job, which this one becomes, so that its count stays this
/// process's. Null when no such job could be made (GetLastError says why).
Owned MakeKillOnCloseJob();

}  // namespace platform::windows

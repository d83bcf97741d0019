#pragma once

// The one way this program starts a process on Linux: a vfork-style clone
// whose child dies with this process and then execs, for the launcher's
// workers and the soak's load alike.

#include <sys/types.h>

namespace platform::posix {

/// What the child does between its clone and its exec, and what it execs.
struct ChildSetup {
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  bool own_group = false;  // a process group of its own, its id the child's
  int output = -1;         // when not -1: the child's standard output
  int inherited = -1;      // when not -1: a descriptor kept across the exec
  // The child starts with every signal at its default and none blocked,
  // whatever this process has set; this process holds every signal back
  // while the child shares its memory.
  bool default_signals = false;
};

/// A start's outcome: the child's id, or -1 and the errno of what failed
/// (the clone, a step of the setup or the exec; a child that reported its
/// failure is reaped).
struct Started {
  pid_t pid = -1;
  int error = 0;
};

/// Starts `setup.path` in a child that SIGKILL ends as soon as this process
/// has gone, however it ends (a child that finds it gone already ends
/// itself).
Started StartChild(const ChildSetup& setup);

}  // namespace platform::posix

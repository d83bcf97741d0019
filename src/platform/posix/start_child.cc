#include "platform/posix/start_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

#include "platform/posix/support.h"

namespace platform::posix {
namespace {

// What the child reads, in this process's memory.
struct Start {
  const ChildSetup* setup;
  pid_t parent;
  int error_pipe;  // write end, closed by a successful execve
};

// The child. It runs on a stack of its own but in this process's memory,
// with this process suspended (QEMU user mode forks instead): so system
// calls only, ending in execve or _exit, and nothing that changes what this
// process would see. Outside the sanitizers, whose bookkeeping lives in the
// memory it shares.
__attribute__((no_sanitize("address", "undefined"))) int Child(void* argument) {
  const auto* start = static_cast<const Start*>(argument);
  const ChildSetup& setup = *start->setup;
  // A child holds nothing to flush: SIGKILL takes it as soon as its parent
  // has gone, however that ends.
  const bool ok =
      (!setup.own_group || setpgid(0, 0) == 0) && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 &&
      (setup.output < 0 || (setup.output == STDOUT_FILENO ? fcntl(STDOUT_FILENO, F_SETFD, 0)
                                                          : dup2(setup.output, STDOUT_FILENO)) != -1) &&
      (setup.inherited < 0 || fcntl(setup.inherited, F_SETFD, 0) == 0);
  if (ok) {
    // Gone already, before the death signal was set: no signal comes then.
    if (getppid() != start->parent) _exit(127);
    if (setup.default_signals) {
      // The child keeps its dispositions and mask from no one: an ignored
      // SIGPIPE or SIGCHLD, or blocked stop signals, would otherwise reach
      // every process it starts through exec.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);  // SIGKILL, SIGSTOP and libc's own refuse
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    execve(setup.path, setup.argv, setup.envp);
  }
  const int error = errno;
  // A short or failed write leaves the parent reading end of file: the start
  // then counts as made, and this child's end as the started program's.
  [[maybe_unused]] const ssize_t written = write(start->error_pipe, &error, sizeof error);
  _exit(127);
}

// The children's stack: one start at a time, and each child is done with it
// (exec'd or ended) before clone returns, or has a copy of it (QEMU).
alignas(64) std::byte child_stack[64 * 1024];

}  // namespace

Started StartChild(const ChildSetup& setup) {
  // Close-on-exec: its ends reach no child, and exec closes the child's
  // write end, so the read below ends with the exec or with its error.
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return {-1, errno};
  Start start{&setup, getpid(), ends[1]};
  sigset_t previous;
  if (setup.default_signals) {
    // No handler of this process may run in the child while it shares this
    // memory: every signal waits until clone has returned.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &previous);
  }
  const pid_t pid = clone(Child, std::end(child_stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  // The child has made its group itself before this returns, except under
  // QEMU user mode, whose fork lets this run first: then this makes it, and
  // whichever comes second fails harmlessly.
  if (pid > 0 && setup.own_group) setpgid(pid, pid);
  if (setup.default_signals) sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(ends[1]);
  if (pid == -1) {
    close(ends[0]);
    return {-1, clone_error};
  }
  int error = 0;
  const ssize_t got = RetryAfterSignal([&] { return read(ends[0], &error, sizeof error); });
  close(ends[0]);
  if (got != sizeof error) return {pid, 0};
  // The child ends right after its report: reaped here.
  RetryAfterSignal([&] { return waitpid(pid, nullptr, 0); });
  return {-1, error};
}

}  // namespace platform::posix

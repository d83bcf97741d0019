// The soak's load on Linux: a vfork-style clone into a process group of its
// own that dies with the soak, its standard output a pipe, and its end by
// signals to that group alone.

#include "platform/load_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pass_page_layout.h"
#include "platform/posix/support.h"

namespace platform {
namespace {

constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;
constexpr std::int64_t kTermGraceMilliseconds = 2000;

// What the child of a start is given; read by it in this process's memory.
struct ChildStart {
  const char* path;
  char** argv;
  char** envp;
  pid_t soak;
  int output;      // write end of the output pipe: the child's standard output
  int page;        // the page's descriptor, kept across exec; -1 without a page
  int error_pipe;  // write end, closed by a successful execve
};

// The child of a start. It runs on a stack of its own but in this process's
// memory, with this process suspended and every signal blocked (QEMU user
// mode forks instead): system calls only, ending in execve or _exit. Outside
// the sanitizers, whose bookkeeping lives in the memory it shares.
__attribute__((no_sanitize("address", "undefined"))) int StartChild(void* argument) {
  const auto* start = static_cast<const ChildStart*>(argument);
  // The load keeps its dispositions and mask from no one: an ignored SIGPIPE
  // or SIGCHLD of the soak's, or its blocked stop signals, would otherwise
  // reach the launcher and every worker through exec.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  const bool ok = setpgid(0, 0) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 &&
                  (start->output == STDOUT_FILENO ? fcntl(STDOUT_FILENO, F_SETFD, 0)
                                                  : dup2(start->output, STDOUT_FILENO)) != -1 &&
                  (start->page < 0 || fcntl(start->page, F_SETFD, 0) == 0);
  if (ok) {
    // Gone already, before the death signal was set: no signal comes then.
    if (getppid() != start->soak) _exit(127);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      sigaction(signal_number, &default_action, nullptr);  // SIGKILL, SIGSTOP and libc's own refuse
    }
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(start->path, start->argv, start->envp);
  }
  const int error = errno;
  // A short or failed write leaves the soak reading end of file: the start
  // then counts as made, and this child's end as the load's.
  [[maybe_unused]] const ssize_t written = write(start->error_pipe, &error, sizeof error);
  _exit(127);
}

// The child's stack: each child is done with it (exec'd or ended) before
// clone returns, or has a copy of it (QEMU).
alignas(64) std::byte child_stack[64 * 1024];

// This process's environment without any page variable, then the page's.
std::vector<std::string> LoadEnvironment(const PassPage* page) {
  const std::string prefix = std::string(pass_page::kEnvironmentVariable) + '=';
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind(prefix, 0) != 0) entries.emplace_back(*entry);
  }
  if (page != nullptr) entries.push_back(prefix + page->EnvironmentValue());
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

EndStatus FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {true, true, WTERMSIG(status)};
  return {true, false, WEXITSTATUS(status)};
}

// The stop signals this process turns into requests; each one it was started
// with ignored (nohup, a background job of a script) stays ignored.
sigset_t& StopSignals() {
  static sigset_t set;
  return set;
}

// The stop signals and SIGCHLD: what WaitFor waits for.
sigset_t& WaitedSignals() {
  static sigset_t set;
  return set;
}

std::optional<std::string>& FirstStopRequest() {
  static std::optional<std::string> name;
  return name;
}

constexpr std::pair<int, const char*> kStopNames[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

void NoteStopRequest(int signal_number) {
  if (FirstStopRequest()) return;
  for (const auto& [number, name] : kStopNames) {
    if (number == signal_number) FirstStopRequest() = name;
  }
}

timespec AsTimespec(std::int64_t milliseconds) {
  return {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
}

}  // namespace

std::variant<LoadProcess, OsError> LoadProcess::Start(const std::string& path,
                                                      const std::vector<std::string>& arguments,
                                                      const PassPage* page) {
  std::vector<std::string> argument_bytes{path};
  argument_bytes.insert(argument_bytes.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = Pointers(argument_bytes);
  std::vector<std::string> environment = LoadEnvironment(page);
  std::vector<char*> envp = Pointers(environment);

  int output[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0) return posix::ErrorFromErrno(errno);
  int errors[2] = {-1, -1};
  if (pipe2(errors, O_CLOEXEC) != 0) {
    const int error = errno;
    close(output[0]);
    close(output[1]);
    return posix::ErrorFromErrno(error);
  }
  fcntl(output[0], F_SETFL, O_NONBLOCK);

  ChildStart start{path.c_str(), argv.data(),
                   envp.data(),  getpid(),
                   output[1],    page != nullptr ? static_cast<int>(page->InheritableHandle()) : -1,
                   errors[1]};
  // No handler of this process may run in the child while it shares this
  // memory: every signal waits until clone has returned.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = clone(StartChild, std::end(child_stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  // The child has made its group itself before this returns, except under
  // QEMU user mode, whose fork lets this run first: then this makes it, and
  // whichever comes second fails harmlessly.
  if (pid > 0) setpgid(pid, pid);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(output[1]);
  close(errors[1]);
  if (pid == -1) {
    close(output[0]);
    close(errors[0]);
    return posix::ErrorFromErrno(clone_error);
  }
  int error = 0;
  const ssize_t got = posix::RetryAfterSignal([&] { return read(errors[0], &error, sizeof error); });
  close(errors[0]);
  if (got != sizeof error) return LoadProcess(pid, output[0], -1);
  posix::RetryAfterSignal([&] { return waitpid(pid, nullptr, 0); });
  close(output[0]);
  return posix::ErrorFromErrno(error);
}

LoadProcess::~LoadProcess() {
  if (id_ >= 0 && !ended_) End();
  if (output_ >= 0) close(static_cast<int>(output_));
  id_ = -1;
  output_ = -1;
}

std::string LoadProcess::ReadOutput() {
  std::string text;
  char buffer[4096];
  while (output_ >= 0) {
    const ssize_t got =
        posix::RetryAfterSignal([&] { return read(static_cast<int>(output_), buffer, sizeof buffer); });
    if (got < 0) break;  // EAGAIN: nothing more for now
    if (got == 0) {
      close(static_cast<int>(output_));
      output_ = -1;
      break;
    }
    // The rest is read and dropped, so that the load never blocks on a full pipe.
    text.append(buffer, std::min(static_cast<std::size_t>(got), kMaxOutput - text.size()));
  }
  return text;
}

namespace {

// The load's group alone: never this process's own, which holds whoever
// started the soak (a shell, a CI runner) as well. Without a group of its own
// (none could be made), the started process alone. `pid` is unreaped here,
// so no other process can have its id.
void SignalLoad(pid_t pid, int signal_number) {
  if (pid == getpgrp() || kill(-pid, signal_number) != 0) kill(pid, signal_number);
}

// Once the started process has ended: first SIGKILL to whatever is left of
// its group, while the unreaped process still holds the group's id so that
// no other group can have taken it, then its status, reaped. None while it
// runs. ECHILD (SIGCHLD ignored after all): ended, its status unknown.
std::optional<EndStatus> ReapIfEnded(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  if (posix::RetryAfterSignal([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, flags); }) == -1) {
    if (errno == ECHILD) return EndStatus{false, false, 0};
    return std::nullopt;
  }
  if (info.si_pid != pid) return std::nullopt;
  SignalLoad(pid, SIGKILL);
  int status = 0;
  if (posix::RetryAfterSignal([&] { return waitpid(pid, &status, 0); }) != pid)
    return EndStatus{false, false, 0};
  return FromWaitStatus(status);
}

}  // namespace

std::optional<EndStatus> LoadProcess::WaitFor(std::int64_t milliseconds) {
  if (ended_ || id_ < 0) return ended_;
  const auto pid = static_cast<pid_t>(id_);
  const std::int64_t deadline = MonotonicMilliseconds() + std::max<std::int64_t>(milliseconds, 0);
  while (true) {
    ended_ = ReapIfEnded(pid, false);
    if (ended_) return ended_;
    const std::int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) return std::nullopt;
    const timespec timeout = AsTimespec(left);
    const int got = sigtimedwait(&WaitedSignals(), nullptr, &timeout);
    if (got == -1 && errno != EINTR) {
      ended_ = ReapIfEnded(pid, false);
      return ended_;
    }
    if (got != -1 && got != SIGCHLD) {
      NoteStopRequest(got);
      ended_ = ReapIfEnded(pid, false);
      return ended_;
    }
  }
}

EndStatus LoadProcess::End() {
  if (ended_ || id_ < 0) return ended_.value_or(EndStatus{false, false, 0});
  const auto pid = static_cast<pid_t>(id_);
  SignalLoad(pid, SIGTERM);
  const std::int64_t deadline = MonotonicMilliseconds() + kTermGraceMilliseconds;
  while (!ended_ && MonotonicMilliseconds() < deadline) {
    ended_ = ReapIfEnded(pid, false);
    if (!ended_) {
      const timespec pause = AsTimespec(10);
      nanosleep(&pause, nullptr);
    }
  }
  if (!ended_) {
    SignalLoad(pid, SIGKILL);
    ended_ = ReapIfEnded(pid, true);
  }
  if (!ended_) ended_ = EndStatus{false, false, 0};
  return *ended_;
}

void CatchStopRequests() {
  std::signal(SIGCHLD, SIG_DFL);
  // The soak writes to an output that may close before it ends; EPIPE tells it.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t& stops = StopSignals();
  sigemptyset(&stops);
  for (const auto& [number, name] : kStopNames) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&stops, number);
  }
  sigset_t& waited = WaitedSignals();
  waited = stops;
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
}

std::optional<std::string> StopRequested() {
  const timespec no_wait{};
  int got = 0;
  while ((got = sigtimedwait(&StopSignals(), nullptr, &no_wait)) > 0) NoteStopRequest(got);
  return FirstStopRequest();
}

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

double WallClockSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace platform

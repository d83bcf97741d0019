// The soak's load on Linux: started (start_child) into a process group of
// its own that dies with the soak, its standard output a pipe, and its end by
// signals to that group alone. This process is the load's child subreaper:
// workers whose launcher has ended come to it, not to init, so that their end
// (a zombie's status and CPU time) stays there to be read until End reaps them.

#include "platform/load_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pass_page_layout.h"
#include "platform/clock.h"
#include "platform/posix/start_child.h"
#include "platform/posix/stop_signals.h"
#include "platform/posix/support.h"

namespace platform {
namespace {

constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;
constexpr std::int64_t kTermGraceMilliseconds = 2000;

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

timespec AsTimespec(std::int64_t milliseconds) {
  return {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
}

}  // namespace

// The started process, the read end of its standard output (-1 once closed)
// and, once it has ended, its end status.
struct LoadProcess::State {
  pid_t pid = -1;
  int output = -1;
  std::optional<EndStatus> ended;
  bool reaped = false;  // ended and waited for: its id and group may be another's now
};

LoadProcess::LoadProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoadProcess::LoadProcess(LoadProcess&& other) noexcept = default;

std::int64_t LoadProcess::Id() const { return state_ ? state_->pid : -1; }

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
  fcntl(output[0], F_SETFL, O_NONBLOCK);

  // Without it (before Linux 3.4) orphaned workers go to init as before.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  posix::ChildSetup setup;
  setup.path = path.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.own_group = true;
  setup.output = output[1];
  setup.inherited = page != nullptr ? static_cast<int>(page->InheritableHandle()) : -1;
  setup.default_signals = true;
  const posix::Started started = posix::StartChild(setup);
  close(output[1]);
  if (started.pid == -1) {
    close(output[0]);
    return posix::ErrorFromErrno(started.error);
  }
  return LoadProcess(std::make_unique<State>(State{started.pid, output[0], std::nullopt, false}));
}

LoadProcess::~LoadProcess() {
  if (!state_) return;
  if (!state_->reaped) End();
  if (state_->output >= 0) close(state_->output);
}

std::string LoadProcess::ReadOutput() {
  std::string text;
  char buffer[4096];
  while (state_ && state_->output >= 0) {
    const ssize_t got = posix::RetryAfterSignal([&] { return read(state_->output, buffer, sizeof buffer); });
    if (got < 0) break;  // EAGAIN: nothing more for now
    if (got == 0) {
      close(state_->output);
      state_->output = -1;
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

// How the started process ended, once it has, left unreaped: as a zombie it
// still holds its id and its group's, so that no other process or group can
// have taken them, and what is left of its group (its workers) runs on until
// End. None while it runs. ECHILD (SIGCHLD ignored after all): ended, its
// status unknown.
std::optional<EndStatus> EndedUnreaped(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  if (posix::RetryAfterSignal([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, flags); }) == -1) {
    if (errno == ECHILD) return EndStatus{false, false, 0};
    return std::nullopt;
  }
  if (info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED) return EndStatus{true, false, info.si_status};
  return EndStatus{true, true, info.si_status};
}

// The ended process's group ends (SIGKILL to whatever is left of it, while the
// zombie holds the group's id); its orphans, this process's children now, are
// reaped as they end (for at most the grace), then the process itself.
void EndGroupAndReap(pid_t pid) {
  SignalLoad(pid, SIGKILL);
  const std::int64_t deadline = MonotonicMilliseconds() + kTermGraceMilliseconds;
  while (MonotonicMilliseconds() < deadline) {
    siginfo_t info{};
    const int got = posix::RetryAfterSignal(
        [&] { return waitid(P_PGID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG); });
    if (got == -1) break;  // ECHILD: none left in the group
    if (info.si_pid == 0) {
      const timespec pause = AsTimespec(5);
      nanosleep(&pause, nullptr);
    }
  }
  int status = 0;
  posix::RetryAfterSignal([&] { return waitpid(pid, &status, 0); });
}

}  // namespace

std::optional<EndStatus> LoadProcess::WaitFor(std::int64_t milliseconds) {
  if (!state_ || state_->ended) return state_ ? state_->ended : std::nullopt;
  const pid_t pid = state_->pid;
  std::optional<EndStatus>& ended = state_->ended;
  const std::int64_t deadline = MonotonicMilliseconds() + std::max<std::int64_t>(milliseconds, 0);
  // Ended, it is not reaped here: the soak reads its workers as they are
  // before it ends them itself (End).
  while (true) {
    ended = EndedUnreaped(pid, false);
    if (ended) return ended;
    const std::int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) return std::nullopt;
    const timespec timeout = AsTimespec(left);
    const int got = sigtimedwait(&posix::WaitedSignals(), nullptr, &timeout);
    if (got == -1 && errno != EINTR) {
      ended = EndedUnreaped(pid, false);
      return ended;
    }
    if (got != -1 && got != SIGCHLD) {
      posix::NoteStopRequest(got);
      ended = EndedUnreaped(pid, false);
      return ended;
    }
  }
}

EndStatus LoadProcess::End() {
  if (!state_) return EndStatus{false, false, 0};
  if (state_->reaped) return *state_->ended;
  const pid_t pid = state_->pid;
  std::optional<EndStatus>& ended = state_->ended;
  if (!ended) {
    SignalLoad(pid, SIGTERM);
    const std::int64_t deadline = MonotonicMilliseconds() + kTermGraceMilliseconds;
    while (!ended && MonotonicMilliseconds() < deadline) {
      ended = EndedUnreaped(pid, false);
      if (!ended) {
        const timespec pause = AsTimespec(10);
        nanosleep(&pause, nullptr);
      }
    }
  }
  if (!ended) {
    SignalLoad(pid, SIGKILL);
    ended = EndedUnreaped(pid, true);
  }
  if (!ended) ended = EndStatus{false, false, 0};
  if (ended->known) EndGroupAndReap(pid);
  state_->reaped = true;
  return *ended;
}

}  // namespace platform

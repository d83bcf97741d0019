// heatspindle-soak SECONDS PROGRAM [ARGUMENT...]
//
// The timer of the image's bounded soak (the Kubernetes Job): runs PROGRAM for
// SECONDS, then ends it and everything it started (its process group) with
// SIGTERM and exits with 0. When PROGRAM ends first the soak fell short: one
// line on stderr says after how long and how it ended, and the status is
// PROGRAM's own, or 1 where that was 0 (Heatspindle's launcher ends with 0
// once every worker has ended, killed or not). So a Job shows "Complete" only
// for a soak that ran its full time. Plain POSIX calls: the image has no shell.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned long kMaxSeconds = 366UL * 24 * 3600;

// Decimal digits only, 1 to a year.
bool ParseSeconds(const char* text, unsigned long& seconds) {
  seconds = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    seconds = seconds * 10 + static_cast<unsigned long>(*c - '0');
    if (seconds > kMaxSeconds) return false;
  }
  return seconds > 0;
}

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Ends whatever is left of the load: PROGRAM and what it started.
void EndGroup() {
  signal(SIGTERM, SIG_IGN);  // the group's SIGTERM is for the load, not for this timer
  kill(0, SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long seconds = 0;
  if (argc < 3 || !ParseSeconds(argv[1], seconds)) {
    std::fputs("Usage: heatspindle-soak SECONDS PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  // SIGCHLD stays pending until sigtimedwait takes it: no race with the deadline.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "heatspindle-soak: cannot start %s: %s\n", argv[2], std::strerror(errno));
    return 71;
  }
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "heatspindle-soak: cannot start %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  const double start = Now();
  const double deadline = start + static_cast<double>(seconds);
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    const double left = deadline - Now();
    if (left <= 0) {
      EndGroup();
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      std::printf("heatspindle-soak: the soak ran its full %lu s.\n", seconds);
      return 0;
    }
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left);
    wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
    sigtimedwait(&child_ended, nullptr, &wait);
  }
  EndGroup();
  const double ran = Now() - start;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "heatspindle-soak: %s ended after %.0f s of the soak's %lu s, by signal %d.\n",
                 argv[2], ran, seconds, WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WEXITSTATUS(status);
  std::fprintf(stderr, "heatspindle-soak: %s ended after %.0f s of the soak's %lu s, with status %d%s.\n",
               argv[2], ran, seconds, code, code == 0 ? " (every worker had ended)" : "");
  return code != 0 ? code : 1;
}

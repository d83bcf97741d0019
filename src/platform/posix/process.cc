// Processes on Linux: a vfork-style clone whose child dies with its parent
// (start_child), waitpid, and the lookup of the worker executable in trusted directories only.

#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "exit_status.h"
#include "platform/posix/launch_rules.h"
#include "platform/posix/start_child.h"
#include "platform/posix/support.h"
#include "utf8.h"

namespace platform {
namespace posix {

namespace {

std::string OwnExecutableDirectory() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

OsError StartError(int error) {
  return {error, StartErrorText(error, utf8::FromBytes(std::strerror(error)))};
}

}  // namespace
}  // namespace posix

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : native_(other.native_) { other.native_ = kNone; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

// A pid holds no resource here; an unwaited child is reaped by init once this
// process has gone.
ChildProcess::~ChildProcess() = default;

void ChildProcess::Wait() {
  if (native_ == kNone) return;
  const auto pid = static_cast<pid_t>(native_);
  int status = 0;
  // ECHILD: already reaped (SIGCHLD ignored by whoever started us).
  posix::RetryAfterSignal([&] { return waitpid(pid, &status, 0); });
  native_ = kNone;
}

void ChildProcess::ReleaseEnded(std::span<ChildProcess> children) {
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    // Most often one of the latest: rejected indices end within a few starts.
    for (std::size_t i = children.size(); i-- > 0;) {
      if (children[i].native_ == pid) {
        children[i].native_ = kNone;
        break;
      }
    }
  }
}

std::variant<ChildProcess, OsError> StartProcess(std::u16string_view name,
                                                 const std::vector<std::u16string>& arguments) {
  const std::string file = utf8::ToBytes(name);
  // Looked up at the first start only: a launcher starts every worker from
  // the same file.
  static std::string found_for;
  static std::optional<std::string> path;
  if (!path || found_for != file) {
    const char* path_variable = std::getenv("PATH");
    path = posix::FindExecutable(file, posix::OwnExecutableDirectory(),
                                 path_variable != nullptr ? path_variable : "", posix::IsExecutableFile);
    found_for = file;
  }
  if (!path) return posix::ErrorFromErrno(ENOENT);

  std::vector<std::string> argument_bytes{file};
  for (const std::u16string& argument : arguments) argument_bytes.push_back(utf8::ToBytes(argument));
  std::vector<char*> argv;
  argv.reserve(argument_bytes.size() + 1);
  for (std::string& argument : argument_bytes) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix::ChildSetup setup;
  setup.path = path->c_str();
  setup.argv = argv.data();
  setup.envp = environ;
  const posix::Started started = posix::StartChild(setup);
  if (started.pid == -1) return posix::StartError(started.error);
  return ChildProcess(started.pid);
}

std::string BesideThisProgram(std::string_view name) {
  return posix::OwnExecutableDirectory() + std::string(name);
}

std::u16string CurrentDirectory() {
  char* directory = getcwd(nullptr, 0);
  if (directory == nullptr) return {};
  std::u16string text = utf8::FromBytes(directory);
  std::free(directory);
  return text;
}

void FailFast(std::u16string_view report) {
  std::string bytes = utf8::ToBytes(report);
  bytes += '\n';
  posix::WriteAll(STDERR_FILENO, bytes);
  _exit(exit_status::kPosixFailFast);
}

void FailFastOutOfMemory() {
  posix::WriteAll(STDERR_FILENO, "Out of memory, exit.\n");
  _exit(exit_status::kPosixFailFast);
}

}  // namespace platform

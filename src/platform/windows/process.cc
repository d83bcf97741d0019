// Processes on Windows: the one start with an application path resolved in
// trusted directories only, into a job that ends the children with this
// process, and waits on process handles.

#include "platform/process.h"

#include <windows.h>

#include <algorithm>

#include "exit_status.h"
#include "platform/windows/job.h"
#include "platform/windows/launch_rules.h"
#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"
#include "platform/windows/start_child.h"
#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {
namespace {

using windows::AsHandle;

std::u16string OwnDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return windows::FromWide(std::wstring_view(path).substr(0, path.find_last_of(L"\\/") + 1));
}

std::u16string FromCall(UINT(WINAPI* call)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = call(buffer, MAX_PATH + 1);
  return length > 0 && length <= MAX_PATH ? windows::FromWide(std::wstring_view(buffer, length)) : u"";
}

std::u16string PathVariable() {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"PATH", value.data(), size);
  value.resize(length < size ? length : 0);
  return windows::FromWide(value);
}

OsError StartError(DWORD code) { return {code, windows::StartErrorText(code, windows::SystemMessage(code))}; }

bool IsFile(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(windows::Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The job of every child: JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE ends them when
// its last handle closes, and this process holds that handle until it ends,
// however it ends. A child joins it as it is created, through
// PROC_THREAD_ATTRIBUTE_JOB_LIST, so that it has no moment outside it; Wine
// (8.0) honours the attribute and the limit alike. Where this process runs in
// a job itself (a CI runner's, a service host's), this one nests in that, as
// Windows 8 and later allow.
//
// Made at the first start and never closed: closing it ends the children. A
// job whose first child the system would not start in it (a job above that
// refuses nesting) is dropped, and the children then start without one,
// outliving this process as they did before.
windows::Owned& Job() {
  static windows::Owned& job = *new windows::Owned(windows::MakeKillOnCloseJob());
  return job;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : native_(other.native_) { other.native_ = kNone; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (native_ != kNone) CloseHandle(AsHandle(native_));
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (native_ != kNone) CloseHandle(AsHandle(native_));
}

void ChildProcess::Wait() {
  if (native_ == kNone) return;
  const HANDLE handle = AsHandle(native_);
  WaitForMultipleObjectsEx(1, &handle, FALSE, INFINITE, FALSE);
}

void ChildProcess::ReleaseEnded(std::span<ChildProcess> children) {
  // Up to MAXIMUM_WAIT_OBJECTS handles per look, each look giving the first
  // ended one, if any.
  std::vector<ChildProcess*> live;
  for (ChildProcess& child : children) {
    if (child.native_ != kNone) live.push_back(&child);
  }
  for (std::size_t start = 0; start < live.size();) {
    const std::size_t end = std::min(live.size(), start + MAXIMUM_WAIT_OBJECTS);
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (live[i]->native_ != kNone) handles[count++] = AsHandle(live[i]->native_);
    }
    const DWORD result = count > 0 ? WaitForMultipleObjectsEx(count, handles, FALSE, 0, FALSE) : WAIT_TIMEOUT;
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
      for (std::size_t i = start; i < end; ++i) {
        if (live[i]->native_ == windows::AsNative(handles[result - WAIT_OBJECT_0])) {
          CloseHandle(handles[result - WAIT_OBJECT_0]);
          live[i]->native_ = kNone;
          break;
        }
      }
      continue;  // look at the same handles again
    }
    start = end;
  }
}

std::variant<ChildProcess, OsError> StartProcess(std::u16string_view name,
                                                 const std::vector<std::u16string>& arguments) {
  const std::optional<std::u16string> application =
      windows::FindExecutable(std::u16string(name) + u".exe", OwnDirectory(), FromCall(GetSystemDirectoryW),
                              FromCall(GetWindowsDirectoryW), PathVariable(), IsFile);
  if (!application) return StartError(ERROR_FILE_NOT_FOUND);

  static bool job_proven = false;
  windows::Owned& job = Job();
  // A worker inherits this process's processor affinity, and creation flags
  // 0 give it that on a machine of one processor group. On a machine of
  // several, Windows before 11 puts each new process in a group of its own
  // choosing (round-robin), where the worker's mask would name bit i of some
  // other group than this one: so there, and only there, the worker is
  // started with INHERIT_PARENT_AFFINITY instead of 0, which keeps it in
  // this process's group with this process's mask. A process that spans the
  // groups (Windows 11) gives 0 as ever: its workers pin themselves by group.
  const bool inherit_group = windows::ChildrenInheritGroup(windows::CurrentProcessors());
  windows::ChildSetup setup =
      windows::WorkerSetup(*application, name, arguments, job ? job.get() : nullptr, inherit_group);
  windows::Started started = windows::StartChild(setup);
  if (!started.process && job && !job_proven) {
    // Whatever kept the first child out of the job, a start without it tells
    // whether the start itself fails, and with which error.
    setup.job = nullptr;
    started = windows::StartChild(setup);
    if (started.process) job = windows::Owned();
  }
  if (!started.process) return StartError(started.error);
  job_proven = true;
  return ChildProcess(windows::AsNative(started.process.release()));
}

std::string BesideThisProgram(std::string_view name) {
  return utf8::ToBytes(OwnDirectory()) + std::string(name) + ".exe";
}

std::u16string CurrentDirectory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring directory(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, directory.data());
  directory.resize(length < size ? length : 0);
  return windows::FromWide(directory);
}

void FailFast(std::u16string_view report) {
  windows::WriteLineTo(2, report);
  TerminateProcess(GetCurrentProcess(), exit_status::kWindowsFailFast);
  ExitProcess(exit_status::kWindowsFailFast);
}

void FailFastOutOfMemory() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  static constexpr char kReport[] = "Out of memory, exit.\r\n";
  DWORD written = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    WriteFile(handle, kReport, sizeof kReport - 1, &written, nullptr);
  }
  TerminateProcess(GetCurrentProcess(), exit_status::kWindowsFailFast);
  ExitProcess(exit_status::kWindowsFailFast);
}

}  // namespace platform

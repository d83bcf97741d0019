// The soak's load on Windows: a process in a console process group of its
// own and in a kill-on-close job that this process alone holds, so that the
// load, and all it starts, ends when this process ends however it ends; its
// standard output a pipe to this process.

#include "platform/load_process.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string_view>
#include <utility>

#include "pass_page_layout.h"
#include "platform/windows/job.h"
#include "platform/windows/path_rules.h"
#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"
#include "platform/windows/start_child.h"
#include "platform/windows/stop_event.h"
#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {
namespace {

constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;
// The exit code of a load that the soak ends.
constexpr UINT kEndedBySoak = 1;
constexpr DWORD kEndWaitMilliseconds = 30000;

using windows::Owned;

bool IsPageVariable(std::wstring_view entry) {
  static const std::wstring name = windows::Wide(utf8::FromBytes(pass_page::kEnvironmentVariable));
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment without any page variable (names are compared
// as Windows compares them: without case), then the page's.
std::wstring EnvironmentBlock(const PassPage* page) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (!IsPageVariable(entry)) {
      block += entry;
      block += L'\0';
    }
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  if (page != nullptr) {
    block += windows::Wide(
        utf8::FromBytes(std::string(pass_page::kEnvironmentVariable) + '=' + page->EnvironmentValue()));
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of one of this process's standard handles; null
// when it has none.
HANDLE InheritableCopy(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) ==
          FALSE) {
    return nullptr;
  }
  return copy;
}

bool IsFile(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(windows::Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

EndStatus ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) == FALSE || code == STILL_ACTIVE) return {false, false, 0};
  return {true, false, static_cast<std::int64_t>(code)};
}

}  // namespace

// The started process's id, the read end of its standard output (null once
// every writer has gone), its job and its handle, and once it has ended, its
// end status.
struct LoadProcess::State {
  DWORD id = 0;
  Owned output;
  Owned job;
  Owned process;
  std::optional<EndStatus> ended;
};

LoadProcess::LoadProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoadProcess::LoadProcess(LoadProcess&& other) noexcept = default;

std::int64_t LoadProcess::Id() const { return state_ ? static_cast<std::int64_t>(state_->id) : -1; }

std::variant<LoadProcess, OsError> LoadProcess::Start(const std::string& path,
                                                      const std::vector<std::string>& arguments,
                                                      const PassPage* page) {
  // A program named without an extension is the one Windows would start by
  // that name: with ".exe", where that file is there.
  std::u16string application = utf8::FromBytes(path);
  if (const std::u16string with_exe = windows::WithExecutableExtension(application);
      with_exe != application && IsFile(with_exe)) {
    application = with_exe;
  }
  std::vector<std::u16string> load_arguments;
  load_arguments.reserve(arguments.size());
  for (const std::string& argument : arguments) load_arguments.push_back(utf8::FromBytes(argument));

  Owned read_end;
  Owned write_end;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (CreatePipe(read_end.out(), write_end.out(), &inheritable, 0) == FALSE) {
    return windows::ErrorFromCode(GetLastError());
  }
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  const Owned input(InheritableCopy(STD_INPUT_HANDLE));
  const Owned error(InheritableCopy(STD_ERROR_HANDLE));

  // The load's job: it ends everything in it, the launcher's own nested job
  // of workers included, when its last handle closes, and only this process
  // holds one.
  Owned job = windows::MakeKillOnCloseJob();
  if (!job) return windows::ErrorFromCode(GetLastError());

  // In this process's processor group, which the soak reads: elsewhere the
  // load's workers would pin themselves to another group's processors.
  windows::ChildSetup setup =
      windows::LoadSetup(application, load_arguments, EnvironmentBlock(page),
                         windows::StandardHandles{input.get(), write_end.get(), error.get()}, job.get(),
                         windows::ChildrenInheritGroup(windows::CurrentProcessors()));
  windows::Started started = windows::StartChild(setup);
  if (!started.process) {
    // Where the job cannot be given at the start, the child joins it before
    // its first instruction runs: it is created suspended.
    setup.job_entry = windows::JobEntry::kWhileSuspended;
    started = windows::StartChild(setup);
  }
  if (!started.process) return windows::ErrorFromCode(started.error);
  return LoadProcess(std::make_unique<State>(
      State{started.id, std::move(read_end), std::move(job), std::move(started.process), std::nullopt}));
}

LoadProcess::~LoadProcess() {
  if (state_) End();
}

std::string LoadProcess::ReadOutput() {
  std::string text;
  char buffer[4096];
  while (state_ && state_->output) {
    const HANDLE output = state_->output.get();
    DWORD available = 0;
    if (PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
      // Every writer has gone: all that was written has been read.
      state_->output = Owned();
      break;
    }
    if (available == 0) break;
    DWORD got = 0;
    if (ReadFile(output, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) == FALSE ||
        got == 0) {
      break;
    }
    // The rest is read and dropped, so that the load never blocks on a full pipe.
    text.append(buffer, std::min<std::size_t>(got, kMaxOutput - text.size()));
  }
  return text;
}

std::optional<EndStatus> LoadProcess::WaitFor(std::int64_t milliseconds) {
  if (!state_) return std::nullopt;
  if (state_->ended) return state_->ended;
  const HANDLE handles[] = {state_->process.get(), windows::StopEvent()};
  const DWORD count = handles[1] != nullptr ? 2 : 1;
  const auto timeout = static_cast<DWORD>(std::clamp<std::int64_t>(milliseconds, 0, INFINITE - 1));
  if (WaitForMultipleObjects(count, handles, FALSE, timeout) == WAIT_OBJECT_0 ||
      WaitForSingleObject(handles[0], 0) == WAIT_OBJECT_0) {
    state_->ended = ExitCodeOf(handles[0]);
  }
  return state_->ended;
}

EndStatus LoadProcess::End() {
  if (!state_) return EndStatus{false, false, 0};
  // The whole job, also once the started process has ended by itself: what
  // it started may still run.
  if (state_->job) TerminateJobObject(state_->job.get(), kEndedBySoak);
  if (!state_->ended) {
    if (WaitForSingleObject(state_->process.get(), kEndWaitMilliseconds) == WAIT_OBJECT_0) {
      state_->ended = ExitCodeOf(state_->process.get());
    } else {
      state_->ended = EndStatus{false, false, 0};
    }
  }
  return *state_->ended;
}

}  // namespace platform

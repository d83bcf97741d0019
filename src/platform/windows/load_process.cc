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
#include "platform/windows/launch_rules.h"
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

// The attributes of a start: the handles the child inherits (its standard
// ones alone), and the job it starts in when `job` is given.
class Attributes {
 public:
  Attributes(std::vector<HANDLE> handles, const HANDLE* job) : handles_(std::move(handles)) {
    const DWORD count = job != nullptr ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_ = std::make_unique<std::byte[]>(size);
    auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (InitializeProcThreadAttributeList(list, count, 0, &size) == FALSE) return;
    list_ = list;
    if (UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE ||
        (job != nullptr &&
         UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, const_cast<HANDLE*>(job),
                                   sizeof(HANDLE), nullptr, nullptr) == FALSE)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<std::byte[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// `command_line` is a copy: CreateProcessW may write to it.
bool Create(const std::wstring& application, std::wstring command_line, std::wstring& environment,
            STARTUPINFOEXW startup, DWORD flags, PROCESS_INFORMATION& started) {
  return CreateProcessW(
             application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
             flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
             environment.data(), nullptr, &startup.StartupInfo, &started) != FALSE;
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
  const std::u16string application = utf8::FromBytes(path);
  std::vector<std::u16string> quoted;
  for (const std::string& argument : arguments)
    quoted.push_back(windows::QuotedArgument(utf8::FromBytes(argument)));
  const std::wstring command_line = windows::Wide(windows::CommandLine(application, quoted));
  std::wstring environment = EnvironmentBlock(page);

  Owned read_end;
  Owned write_end;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (CreatePipe(read_end.out(), write_end.out(), &inheritable, 0) == FALSE) {
    return windows::ErrorFromCode(GetLastError());
  }
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  const Owned input(InheritableCopy(STD_INPUT_HANDLE));
  const Owned error(InheritableCopy(STD_ERROR_HANDLE));
  std::vector<HANDLE> handles{write_end.get()};
  for (const HANDLE handle : {input.get(), error.get()}) {
    if (handle != nullptr) handles.push_back(handle);
  }

  // The load's job: it ends everything in it, the launcher's own nested job
  // of workers included, when its last handle closes, and only this process
  // holds one.
  Owned job = windows::MakeKillOnCloseJob();
  if (!job) return windows::ErrorFromCode(GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = error.get();
  PROCESS_INFORMATION started{};
  bool ok = false;
  {
    const HANDLE job_handle = job.get();
    const Attributes in_job(handles, &job_handle);
    startup.lpAttributeList = in_job.list();
    ok = in_job.list() != nullptr &&
         Create(windows::Wide(application), command_line, environment, startup, 0, started);
  }
  Owned process(ok ? started.hProcess : nullptr);
  Owned thread(ok ? started.hThread : nullptr);
  if (!ok) {
    // Where the job cannot be given at the start, the child joins it before
    // its first instruction runs: it is created suspended.
    const Attributes handles_only(handles, nullptr);
    startup.lpAttributeList = handles_only.list();
    if (handles_only.list() == nullptr ||
        !Create(windows::Wide(application), command_line, environment, startup, CREATE_SUSPENDED, started)) {
      return windows::ErrorFromCode(GetLastError());
    }
    process = Owned(started.hProcess);
    thread = Owned(started.hThread);
    if (AssignProcessToJobObject(job.get(), started.hProcess) == FALSE) {
      // A load that would outlive this process is not started.
      const DWORD code = GetLastError();
      TerminateProcess(process.get(), kEndedBySoak);
      return windows::ErrorFromCode(code);
    }
    ResumeThread(thread.get());
  }
  return LoadProcess(std::make_unique<State>(
      State{started.dwProcessId, std::move(read_end), std::move(job), std::move(process), std::nullopt}));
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

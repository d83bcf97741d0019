// The soak's load on Windows: a process in a console process group of its
// own and in a kill-on-close job that this process alone holds, so that the
// load, and all it starts, ends when this process ends however it ends; its
// standard output a pipe to this process.

#include "platform/load_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <string_view>
#include <utility>

#include "pass_page_layout.h"
#include "platform/windows/launch_rules.h"
#include "platform/windows/processor_rules.h"
#include "platform/windows/processors.h"
#include "platform/windows/support.h"
#include "utf8.h"

namespace platform {
namespace {

constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;
// The exit code of a load that the soak ends.
constexpr UINT kEndedBySoak = 1;
constexpr DWORD kEndWaitMilliseconds = 30000;

HANDLE AsHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t AsNative(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

using windows::Owned;

// Set by the console's handler thread, read by the soak's.
std::atomic<const char*> first_stop_request{nullptr};

// Auto-reset: each request ends one wait.
HANDLE StopEvent() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  const char* name = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
      name = "Ctrl+C";
      break;
    case CTRL_BREAK_EVENT:
      name = "Ctrl+Break";
      break;
    case CTRL_CLOSE_EVENT:
      name = "the console's closing";
      break;
    case CTRL_LOGOFF_EVENT:
      name = "a logoff";
      break;
    case CTRL_SHUTDOWN_EVENT:
      name = "a shutdown";
      break;
    default:
      return FALSE;
  }
  const char* none = nullptr;
  first_stop_request.compare_exchange_strong(none, name);
  SetEvent(StopEvent());
  // Windows ends this process once the handler of these returns: it waits
  // here, for the few seconds Windows grants, while the soak ends its load
  // and writes its report.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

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

// The load's job: JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE ends everything in it,
// the launcher's own nested job of workers included, when its last handle
// closes, and only this process holds one. It carries the CPU cap that this
// process reads, since the launcher counts its processors by its innermost
// job, which this one becomes.
HANDLE MakeJob() {
  Owned job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
      FALSE) {
    return nullptr;
  }
  const std::optional<windows::JobCpuRate>& own = windows::CurrentProcessors().job;
  const std::uint32_t cap = own ? windows::JobCpuCap(*own) : 0;
  if (cap != 0) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    rate.CpuRate = cap;
    SetInformationJobObject(job.get(), JobObjectCpuRateControlInformation, &rate, sizeof rate);
  }
  return job.release();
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

  Owned job(MakeJob());
  if (job.get() == nullptr) return windows::ErrorFromCode(GetLastError());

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
  LoadProcess load(started.dwProcessId, AsNative(read_end.release()), AsNative(job.release()));
  load.process_ = AsNative(process.release());
  return load;
}

LoadProcess::~LoadProcess() {
  if (process_ != -1) End();
  for (std::intptr_t* handle : {&output_, &job_, &process_}) {
    if (*handle != -1) CloseHandle(AsHandle(*handle));
    *handle = -1;
  }
}

std::string LoadProcess::ReadOutput() {
  std::string text;
  char buffer[4096];
  while (output_ != -1) {
    DWORD available = 0;
    if (PeekNamedPipe(AsHandle(output_), nullptr, 0, nullptr, &available, nullptr) == FALSE) {
      // Every writer has gone: all that was written has been read.
      CloseHandle(AsHandle(output_));
      output_ = -1;
      break;
    }
    if (available == 0) break;
    DWORD got = 0;
    if (ReadFile(AsHandle(output_), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ==
            FALSE ||
        got == 0) {
      break;
    }
    // The rest is read and dropped, so that the load never blocks on a full pipe.
    text.append(buffer, std::min<std::size_t>(got, kMaxOutput - text.size()));
  }
  return text;
}

std::optional<EndStatus> LoadProcess::WaitFor(std::int64_t milliseconds) {
  if (ended_ || process_ == -1) return ended_;
  const HANDLE handles[] = {AsHandle(process_), StopEvent()};
  const DWORD count = handles[1] != nullptr ? 2 : 1;
  const auto timeout = static_cast<DWORD>(std::clamp<std::int64_t>(milliseconds, 0, INFINITE - 1));
  if (WaitForMultipleObjects(count, handles, FALSE, timeout) == WAIT_OBJECT_0 ||
      WaitForSingleObject(handles[0], 0) == WAIT_OBJECT_0) {
    ended_ = ExitCodeOf(handles[0]);
  }
  return ended_;
}

EndStatus LoadProcess::End() {
  if (process_ == -1) return ended_.value_or(EndStatus{false, false, 0});
  // The whole job, also once the started process has ended by itself: what
  // it started may still run.
  if (job_ != -1) TerminateJobObject(AsHandle(job_), kEndedBySoak);
  if (!ended_) {
    if (WaitForSingleObject(AsHandle(process_), kEndWaitMilliseconds) == WAIT_OBJECT_0) {
      ended_ = ExitCodeOf(AsHandle(process_));
    } else {
      ended_ = EndStatus{false, false, 0};
    }
  }
  return *ended_;
}

void CatchStopRequests() {
  StopEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::optional<std::string> StopRequested() {
  const char* name = first_stop_request.load();
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

bool OutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

std::int64_t MonotonicMilliseconds() { return static_cast<std::int64_t>(GetTickCount64()); }

double WallClockSeconds() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  return static_cast<double>(ticks - kUnixEpoch) / 1e7;
}

}  // namespace platform

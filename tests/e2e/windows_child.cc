#include "e2e/windows_child.h"

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "e2e/proc_text.h"

namespace e2e {
namespace {

// A file that cannot be opened gives an empty string, which LinuxProcessEnded relies on to notice
// a process that is gone.
std::string ReadAll(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::wstring NewFolder() {
  static int counter = 0;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  std::wstring path = std::wstring(temp) + L"heatspindle-e2e-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter++);
  // Windows reuses process ids, so a folder of the same name may remain from an earlier run; its
  // old files must not pass for new output.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

HANDLE InheritableFile(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Entries of options.env replace inherited ones of the same name. Each entry ends in a NUL, and
// one more NUL ends the block.
std::wstring EnvironmentBlock(const Options& options) {
  std::map<std::wstring, std::wstring> env;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    // The search starts at 1 because Windows keeps entries whose names begin with an equals sign:
    // "=C:=C:\dir" splits into "=C:" and "C:\dir".
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::wstring block;
  for (const auto& [name, value] : env) block += name + L"=" + value + L'\0';
  block += L'\0';
  return block;
}

std::string FileText(const std::wstring& path) { return ReadAll(path); }

}  // namespace

Child::Child(const std::wstring& application, const std::wstring& command_line, const Options& options)
    : folder_(NewFolder()) {
  out_path_ = folder_ + L"\\stdout";
  err_path_ = folder_ + L"\\stderr";
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  if (options.output == Output::kFile) {
    out = InheritableFile(out_path_);
    err = InheritableFile(err_path_);
  } else if (options.output == Output::kPipeWithoutReader) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr;
    CreatePipe(&reader, &out, &inherit, 0);
    CloseHandle(reader);
    DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }

  if (options.in_job) {
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring line = command_line;
  std::wstring env = EnvironmentBlock(options);
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(
      application.c_str(), line.data(), nullptr, nullptr, TRUE,
      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | (options.new_console ? CREATE_NEW_CONSOLE : 0),
      env.data(), options.directory.empty() ? nullptr : options.directory.c_str(), &startup, &started);
  if (out != nullptr) CloseHandle(out);
  if (err != nullptr) CloseHandle(err);
  if (!ok) throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  if (job_ != nullptr) AssignProcessToJobObject(job_, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  pid_ = started.dwProcessId;
}

// Terminating the job also ends descendants in it; without a job only the child itself is ended.
// Termination is asynchronous, and open files would keep the folder from being removed, hence the
// wait before the removal.
Child::~Child() {
  if (job_ != nullptr) TerminateJobObject(job_, 1);
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, 5000);
  CloseHandle(process_);
  if (job_ != nullptr) CloseHandle(job_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Empty when the process is still running after the wait; 0 milliseconds merely polls.
std::optional<DWORD> Child::WaitExit(DWORD milliseconds) {
  if (WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

std::string Child::Stdout() const { return FileText(out_path_); }
std::string Child::Stderr() const { return FileText(err_path_); }

Result RunToEnd(const std::wstring& application, const std::wstring& command_line, const Options& options) {
  Child child(application, command_line, options);
  Result result;
  // After 20 seconds without an exit the status stays empty, the output is what was written so
  // far, and the child's destructor ends it on return.
  result.status = child.WaitExit(20000);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

std::vector<DWORD> WaitForChildren(DWORD parent, std::size_t count, DWORD milliseconds) {
  std::vector<DWORD> children;
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  do {
    children.clear();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      // The host of a console made for a child (CREATE_NO_WINDOW, a new
      // console) is no process the program started; Wine names it only
      // once it runs, so a child is taken once it has a name.
      if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent &&
          entry.szExeFile[0] != L'\0' && _wcsicmp(entry.szExeFile, L"conhost.exe") != 0) {
        Process process(entry.th32ProcessID);
        DWORD code = 0;
        if (process.valid() && GetExitCodeProcess(process.handle(), &code) && code == STILL_ACTIVE) {
          children.push_back(entry.th32ProcessID);
        }
      }
    }
    CloseHandle(snapshot);
    if (children.size() >= count) break;
    Sleep(20);
  } while (GetTickCount64() < deadline);
  std::sort(children.begin(), children.end());
  return children;
}

// Sorts by creation time, with the lower id first among equal times. A process whose times cannot
// be read keeps time 0 and comes first.
std::vector<DWORD> InStartOrder(std::vector<DWORD> pids) {
  std::vector<std::pair<ULONGLONG, DWORD>> started;
  for (const DWORD pid : pids) {
    Process process(pid);
    FILETIME creation{}, exit{}, kernel{}, user{};
    GetProcessTimes(process.handle(), &creation, &exit, &kernel, &user);
    started.emplace_back((ULONGLONG{creation.dwHighDateTime} << 32) | creation.dwLowDateTime, pid);
  }
  std::sort(started.begin(), started.end());
  for (std::size_t i = 0; i < pids.size(); ++i) pids[i] = started[i].second;
  return pids;
}

Process::Process(DWORD pid)
    : handle_(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE,
                          FALSE, pid)) {}
Process::~Process() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

namespace {
// Follows pointers from the process environment block to the parameters to the text. They are
// addresses in the other process, so each step copies memory from there, and any failed step gives
// an empty line.
std::wstring ReadCommandLine(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0)
    return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
    return {};
  }
  // Length counts bytes, not characters: 20 bytes make a line of 10 wchar_t.
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length,
                         nullptr)) {
    return {};
  }
  return line;
}
}  // namespace

std::wstring CommandLineOf(HANDLE process, DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  std::wstring line = ReadCommandLine(process);
  while (line.empty() && GetTickCount64() < deadline) {
    Sleep(10);
    line = ReadCommandLine(process);
  }
  return line;
}

// The mask must match exactly; a process allowed on more or fewer CPUs than `mask` keeps the wait
// going.
bool WaitForMask(HANDLE process, std::uint64_t mask, DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (true) {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(process, &process_mask, &system_mask) && process_mask == mask) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

namespace {
double CpuSeconds(HANDLE process) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  const auto seconds = [](FILETIME t) {
    // FILETIME counts units of 100 ns, so 15,000,000 of them are 1.5 seconds.
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}
}  // namespace

// Two threads busy throughout give about 2, not 1. The divisor is the measured time, since Sleep
// may last longer than asked.
double BusyShare(HANDLE process, DWORD milliseconds) {
  const double before = CpuSeconds(process);
  const ULONGLONG start = GetTickCount64();
  Sleep(milliseconds);
  const double after = CpuSeconds(process);
  return (after - before) / (static_cast<double>(GetTickCount64() - start) / 1000.0);
}

namespace {
// Field `number` (as proc(5) numbers them) of a /proc/<pid>/stat text.
std::string StatField(const std::string& stat, int number) {
  // StatFields pads the front with three empty entries, so proc(5) numbers index it directly. A
  // text too short for the field, or empty, gives an empty string.
  const auto fields = StatFields(stat);
  return number < static_cast<int>(fields.size()) ? fields[static_cast<std::size_t>(number)] : std::string();
}
}  // namespace

// Wine's ntdll exports this function and that of Windows does not.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

namespace {
std::vector<std::string> NulSeparated(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream parts(text);
  for (std::string word; std::getline(parts, word, '\0');) {
    // Empty words are dropped, so an `argv` containing an empty argument never matches in
    // LinuxProcess.
    if (!word.empty()) words.push_back(word);
  }
  return words;
}
}  // namespace

// The arguments must be equal as a whole, and `marker` must be one complete NAME=value entry of
// the environment. The folder returned ends in a backslash, so callers append a file name
// directly.
std::optional<std::wstring> LinuxProcess(const std::vector<std::string>& argv, const std::string& marker) {
  // Wine maps the Linux root to drive Z:. Its server, not this process, opens
  // the files, so /proc/self would be the server; and the Linux environment of
  // a process comes from its parent's, not from the Windows block.
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::wstring> match;
  double newest = -1;
  do {
    const std::wstring pid = found.cFileName;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), iswdigit)) continue;
    const std::wstring folder = L"Z:\\proc\\" + pid + L"\\";
    if (NulSeparated(ReadAll(folder + L"cmdline")) != argv) continue;
    const auto env = NulSeparated(ReadAll(folder + L"environ"));
    if (std::find(env.begin(), env.end(), marker) == env.end()) continue;
    const std::string started = StatField(ReadAll(folder + L"stat"), 22);
    // Field 22 is the start time, so the youngest of several matches wins. A process that vanished
    // meanwhile has an empty field and is passed over.
    if (!started.empty() && std::stod(started) > newest) {
      newest = std::stod(started);
      match = folder;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return match;
}

bool LinuxProcessEnded(const std::wstring& proc_folder) {
  const std::string state = StatField(ReadAll(proc_folder + L"stat"), 3);
  // A zombie (Z) has exited but is not yet reaped by its parent, so its folder still exists; it
  // counts as ended.
  return state.empty() || state == "Z" || state == "X";
}

// Empty when the status text cannot be read or lacks the line.
std::set<int> LinuxCpus(const std::wstring& proc_folder) {
  std::istringstream status(ReadAll(proc_folder + L"status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return CpusOfList(line.substr(line.find(':') + 1));
  }
  return {};
}

// May take up to about four times `milliseconds`, and can return NaN. For 1000 ms with 0.2 s
// stolen in the first second, the net window is 0.8 s, so it waits another 0.2 s.
double LinuxBusyShare(const std::wstring& proc_folder, DWORD milliseconds) {
  const std::set<int> cpus = LinuxCpus(proc_folder);
  const auto sample = [&] {
    BusySample now;
    now.runnable = RunnableSeconds(ReadAll(proc_folder + L"schedstat"));
    // Steal is counted per CPU, so it can be charged to the process only when that is pinned to a
    // single one.
    now.steal = cpus.size() == 1 ? StealSeconds(ReadAll(L"Z:\\proc\\stat"), *cpus.begin()) : 0;
    now.clock = static_cast<double>(GetTickCount64()) / 1000.0;
    return now;
  };
  const auto wait = [](double seconds) { Sleep(static_cast<DWORD>(seconds * 1000.0)); };
  return BusyShareNetOfSteal(sample, wait, milliseconds / 1000.0);
}

int Processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  int count = 0;
  // Each round clears the lowest set bit: 1011, 1010, 1000, 0 makes 3 processors. Only those this
  // process may use count.
  for (DWORD_PTR mask = process_mask; mask != 0; mask &= mask - 1) ++count;
  return count;
}

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::wstring text = path;
  // Keeps the trailing backslash, so a file name can be appended directly.
  return text.substr(0, text.find_last_of(L'\\') + 1);
}

TempFolder::TempFolder() : path_(NewFolder()) {}
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace e2e

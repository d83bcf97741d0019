#pragma once

// Helpers for end-to-end tests of the Windows build: start the real
// executable inside a job object that ends it and all it started, and read
// back what Windows (and, under Wine, Linux) knows about it.

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {

enum class Output { kFile, kNone, kPipeWithoutReader };

struct Options {
  std::wstring directory;                    // empty: the test's own
  std::map<std::wstring, std::wstring> env;  // set on top of the test's environment
  Output output = Output::kFile;             // standard output and standard error
  bool in_job = true;                        // in a job of the test's, which ends all it holds
  bool new_console = false;                  // on a console of its own (CREATE_NEW_CONSOLE)
};

class Child {
 public:
  /// Starts `application` with the whole `command_line`.
  Child(const std::wstring& application, const std::wstring& command_line, const Options& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Ends the process and, when it is in the test's job, everything it started.
  ~Child();

  DWORD pid() const { return pid_; }
  HANDLE handle() const { return process_; }
  HANDLE job() const { return job_; }

  /// The exit code, or none while it still runs after `milliseconds`.
  std::optional<DWORD> WaitExit(DWORD milliseconds);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::wstring folder_;
  std::wstring out_path_;
  std::wstring err_path_;
};

struct Result {
  std::optional<DWORD> status;
  std::string out;
  std::string err;
};
Result RunToEnd(const std::wstring& application, const std::wstring& command_line,
                const Options& options = {});

/// Ids of the live processes whose parent is `parent`, a console host
/// (conhost.exe) left out, waiting up to `milliseconds` for `count` of them.
std::vector<DWORD> WaitForChildren(DWORD parent, std::size_t count, DWORD milliseconds);

/// `pids` sorted by the creation time of each process (then by id): the
/// order in which they were started.
std::vector<DWORD> InStartOrder(std::vector<DWORD> pids);

/// An opened process, closed when dropped.
class Process {
 public:
  explicit Process(DWORD pid);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();
  bool valid() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

/// The process's command line, read from its process parameters; waits up
/// to `milliseconds` while a process just created has none yet.
std::wstring CommandLineOf(HANDLE process, DWORD milliseconds = 5000);
/// Waits until the process affinity mask reads `mask`.
bool WaitForMask(HANDLE process, std::uint64_t mask, DWORD milliseconds);
/// CPU time taken over `milliseconds`, divided by the wall time.
double BusyShare(HANDLE process, DWORD milliseconds);

/// True when Wine runs this test.
bool UnderWine();

/// Under Wine: the newest Linux process whose argv is `argv` and whose
/// environment holds `marker` (NAME=value), as its /proc folder
/// (Z:\\proc\\<pid>\\); none when not found.
std::optional<std::wstring> LinuxProcess(const std::vector<std::string>& argv, const std::string& marker);
/// True once that process has gone or is a zombie.
bool LinuxProcessEnded(const std::wstring& proc_folder);
/// The CPUs Linux lets that process run on.
std::set<int> LinuxCpus(const std::wstring& proc_folder);
/// The share of `milliseconds` it spent running or waiting on a run queue,
/// as Linux counts it, net of what the host stole from the CPU it is pinned
/// to (see BusyShareNetOfSteal): about 1 for a spinning worker, however busy
/// the machine.
double LinuxBusyShare(const std::wstring& proc_folder, DWORD milliseconds);

/// The processors this process may run on, as a count.
int Processors();
/// This test's own folder, with a trailing backslash.
std::wstring OwnDirectory();
/// A fresh folder, removed when dropped.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace e2e

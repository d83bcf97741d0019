#pragma once

// Helpers for end-to-end tests: start the real executable in a process group
// of its own, read what the OS knows about it, and end the whole group.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {

// kFullPipe: a pipe already full, whose reader reads nothing: a write to it
// blocks for as long as the Child lives.
enum class Output { kFile, kClosed, kDevFull, kPipeWithoutReader, kFullPipe };

struct Options {
  std::filesystem::path directory;         // empty: the test's own
  std::map<std::string, std::string> env;  // set on top of the test's environment
  std::vector<std::string> unset_env;
  Output output = Output::kFile;                // standard output
  Output error_output = Output::kFile;          // standard error
  std::optional<std::set<int>> inherited_cpus;  // affinity the child starts with
};

/// A started process, leader of its own process group. Dropping it kills the
/// whole group (workers included) and reaps the leader.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Options& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  /// The exit status, or -(signal) when a signal ended it; none if it is still
  /// running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path folder_;
  std::vector<int> held_readers_;
};

/// Runs to the end (killed after `timeout`) and gives status, stdout, stderr.
struct Result {
  std::optional<int> status;
  std::string out;
  std::string err;
};
Result RunToEnd(const std::vector<std::string>& argv, const Options& options = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Live processes whose parent is `parent`, in ascending pid order.
std::vector<pid_t> ChildrenOf(pid_t parent);
/// Waits until `parent` has `count` children (or the timeout passes).
std::vector<pid_t> WaitForChildren(pid_t parent, std::size_t count, std::chrono::milliseconds timeout);

/// Live processes in the process group `group`, in ascending pid order.
std::vector<pid_t> GroupMembers(pid_t group);

/// The argv `pid` was started with, also when a binfmt_misc interpreter runs
/// it (QEMU user mode), whose own words come first in /proc.
std::vector<std::string> CommandLine(pid_t pid);
/// Whether this machine runs `program` through a binfmt_misc interpreter
/// (QEMU user mode, for a program of another architecture).
bool RunsThroughInterpreter(const std::string& program);
std::set<int> AllowedCpus(pid_t pid);
/// Waits until `pid` is confined to exactly `cpus`.
bool WaitForAffinity(pid_t pid, const std::set<int>& cpus, std::chrono::milliseconds timeout);
/// utime + stime of `pid`, in seconds.
double CpuSeconds(pid_t pid);
/// stime of `pid` alone, in seconds.
double SystemCpuSeconds(pid_t pid);
/// The share of `window` that `pid` spent running or ready to run, net of
/// what the hypervisor took from the CPU it is pinned to (a process pinned to
/// no single CPU is judged against the wall time): about 1 for a process that
/// never waits but for a CPU, however busy the machine (others' load only
/// moves its time from running to waiting on a run queue, the host's to
/// steal), and near 0 for one that blocks or sleeps. NaN when the host left
/// too little of the window (see BusyShareNetOfSteal).
double BusyShare(pid_t pid, std::chrono::milliseconds window);
/// True while `pid` exists and is not a zombie.
bool Alive(pid_t pid);

/// The processors this test process may run on.
std::set<int> OwnCpus();
/// The CPUs that processor indices name, ascending, as the program numbers
/// them: the online CPUs of this process's cgroup cpuset (the online CPUs
/// alone where the cpuset shares none of them or cannot be read). Not this
/// process's affinity, which a worker's pinning replaces.
std::vector<int> NumberedCpus();
/// The processor count: the CPUs in this process's affinity, capped by its
/// cgroups' tightest CPU quota (whole CPUs, rounded up) and by the numbered
/// CPUs; at least 1.
int Processors();
/// The CPU that processor `index` names.
int CpuOf(int index);
/// The CPU that the last index, Processors() - 1, names.
int LastCpu();

/// The descriptors open in `pid`.
std::set<int> OpenDescriptors(pid_t pid);
/// The descriptors open in `pid` that a program it executes would inherit:
/// those without close-on-exec (as /proc/<pid>/fdinfo shows them).
std::set<int> InheritableDescriptors(pid_t pid);

/// A fresh folder, removed when dropped.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// `exe` followed by `words`.
std::vector<std::string> Args(const std::string& exe, std::initializer_list<std::string> words);

/// A copy of `exe` called `name` in `folder`.
std::filesystem::path RenamedCopy(const std::string& exe, const std::filesystem::path& folder,
                                  const std::string& name);

/// An executable shell script at `path`.
void WriteScript(const std::filesystem::path& path, const std::string& body);

/// A cgroup of its own for one test, made where this machine lets the test make
/// one (root, a writable cgroup v1 hierarchy with the controller, or cgroup v2
/// with it), of the highest CPU weight where it has the cpu controller (as the
/// cgroup the tests run in); removed at the end, once the processes in it have
/// gone.
class CgroupScope {
 public:
  explicit CgroupScope(const std::string& controller);
  CgroupScope(const CgroupScope&) = delete;
  CgroupScope& operator=(const CgroupScope&) = delete;
  ~CgroupScope();

  bool Made() const { return !folder_.empty(); }
  bool V2() const { return v2_; }
  std::string ParentValue(const std::string& file) const;
  bool Set(const std::string& file, const std::string& value) const;
  /// argv that moves itself into this cgroup before it becomes `argv`.
  std::vector<std::string> Inside(std::vector<std::string> argv) const;

 private:
  std::filesystem::path folder_;
  bool v2_ = false;
};

/// One CPU taken offline for the life of the object, where this machine lets
/// the test do it (root, a CPU that can be unplugged). A guardian process of
/// its own brings the CPU back online when the object is dropped or the test
/// process dies, however it dies, and writes back every cgroup v1 cpuset as
/// it was: the kernel drops an unplugged CPU from those for good.
class OfflineCpu {
 public:
  explicit OfflineCpu(int cpu);
  OfflineCpu(const OfflineCpu&) = delete;
  OfflineCpu& operator=(const OfflineCpu&) = delete;
  ~OfflineCpu();

  bool Made() const { return why_.empty(); }
  /// Why the CPU could not be taken offline.
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
  pid_t guardian_ = -1;
  int release_ = -1;  // the guardian restores when this closes
};

}  // namespace e2e

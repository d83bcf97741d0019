#include "e2e/posix_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e/proc_text.h"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be opened reads as an empty string, which the callers parsing /proc rely on
// when a process vanishes. Copying the stream buffer reads to the end of the file without asking
// its size, which /proc reports as 0.
std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The process ID separates test processes that run at once, the atomic counter separates folders
// within one. The path may still be left over from an earlier process with the same ID, hence the
// removal before creating it.
fs::path NewFolder() {
  static std::atomic<int> counter{0};
  fs::path path = fs::temp_directory_path() /
                  ("heatspindle-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// Builds on this process's own environment. The map keeps one entry per name, and names are unset
// before others are set, so a name in both lists ends up set. Each entry is split at its first
// '=': "A=b=c" gives the name "A" and the value "b=c".
std::vector<std::string> Environment(const Options& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

// The pointers lead into the given strings, so these must outlive the result and stay unchanged
// while it is in use. The closing null is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno; the pipe2 callers pass errno themselves.
void Check(int error, const char* what) {
  if (error != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

Child::Child(const std::vector<std::string>& argv_in, const Options& options) : folder_(NewFolder()) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = Environment(options);
  const std::string out_path = (folder_ / "stdout").string();
  const std::string err_path = (folder_ / "stderr").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> pipe_ends;
  // Only records actions; they are carried out in the child during posix_spawn. The write ends of
  // pipes therefore stay open here, listed in pipe_ends, until the spawn is over.
  const auto redirect = [&](int fd, Output output, const std::string& path) {
    switch (output) {
      case Output::kFile:
        posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Output::kClosed:
        posix_spawn_file_actions_addclose(&actions, fd);
        break;
      case Output::kDevFull:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0);
        break;
      case Output::kPipeWithoutReader: {
        int ends[2] = {-1, -1};
        Check(pipe2(ends, O_CLOEXEC) == 0 ? 0 : errno, "pipe");
        // With the only read end gone before the child starts, its first write raises SIGPIPE, or
        // fails with EPIPE if it ignores that signal. O_CLOEXEC leaves the child just the copy
        // that dup2 makes.
        close(ends[0]);
        pipe_ends.push_back(ends[1]);
        posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
        break;
      }
      case Output::kFullPipe: {
        int ends[2] = {-1, -1};
        // Non-blocking for the filling alone: the write that finds no room then fails and ends the
        // loop instead of hanging this process.
        Check(pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : errno, "pipe");
        const std::string block(4096, 'x');
        while (write(ends[1], block.data(), block.size()) > 0) {
        }
        // A block of 4096 bytes can be refused while a little room is left, so single bytes fill
        // the rest.
        while (write(ends[1], block.data(), 1) > 0) {
        }
        // Status flags belong to the open file description, which the child's dup2 copy shares, so
        // clearing O_NONBLOCK here takes effect there as well.
        fcntl(ends[1], F_SETFL, 0);  // the child's writes block
        // The read end stays open until the destructor; were it closed, the child's writes would
        // fail with EPIPE instead of blocking.
        held_readers_.push_back(ends[0]);
        pipe_ends.push_back(ends[1]);
        posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
        break;
      }
    }
  };
  redirect(1, options.output, out_path);
  redirect(2, options.error_output, err_path);
  // File actions run in the order they were added, so both outputs are opened before the child
  // changes its directory.
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask are inherited across exec. Resetting both keeps the
  // child's reaction to signals independent of how the test run itself was started.
  for (const int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child the leader of a new group whose ID equals its own process ID; the
  // destructor relies on this when it signals -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Affinity is inherited across spawn: set it on this thread for the moment.
  cpu_set_t previous;
  sched_getaffinity(0, sizeof previous, &previous);
  if (options.inherited_cpus) {
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    for (const int cpu : *options.inherited_cpus) CPU_SET(cpu, &wanted);
    sched_setaffinity(0, sizeof wanted, &wanted);
  }
  auto argv_pointers = Pointers(argv);
  auto env_pointers = Pointers(env);
  const int error =
      posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argv_pointers.data(), env_pointers.data());
  // Put back before the error is checked, so a failed spawn doesn't leave this thread confined to
  // the child's CPUs.
  if (options.inherited_cpus) sched_setaffinity(0, sizeof previous, &previous);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  for (const int end : pipe_ends) close(end);
  // Checked last because it throws: the actions, the attributes and the pipe ends have been
  // released by then.
  Check(error, "posix_spawn");
}

// The whole group is killed even if the child itself has been reaped, since its workers may
// outlive it. Signal 0 only asks whether a group member still exists, and the wait for that is
// bounded at 500 times 10 ms, about 5 s. The folder goes last, with errors ignored because a
// destructor must not throw.
Child::~Child() {
  kill(-pid_, SIGKILL);
  for (const int reader : held_readers_) close(reader);
  if (!reaped_) waitpid(pid_, nullptr, 0);
  // Workers of the group are not our children; wait until they have gone too.
  for (int i = 0; i < 500 && kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// An exit status is returned as it is and a death by signal as the negated number: exit 3 gives 3,
// SIGKILL gives -9. The status is delivered once; after that, as on a timeout, the result is
// empty. The deadline is tested after the poll, so a timeout of 0 still looks once.
std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Looking may reap the child, which drops its status: a later WaitExit then returns nothing.
// reaped_ has to be tested as well, because WaitExit is also empty for a child reaped earlier.
bool Child::Running() { return !WaitExit(0ms) && !reaped_; }

// Only Output::kFile creates this file, so for the other targets the text is empty. While the
// child runs, this gives what it has written so far.
std::string Child::Stdout() const { return ReadAll(folder_ / "stdout"); }
std::string Child::Stderr() const { return ReadAll(folder_ / "stderr"); }

// On a timeout the status stays empty and the texts hold the output up to then. Both are read
// before child goes out of scope, which kills whatever is left of the group and deletes the files.
Result RunToEnd(const std::vector<std::string>& argv, const Options& options,
                std::chrono::milliseconds timeout) {
  Child child(argv, options);
  Result result;
  result.status = child.WaitExit(timeout);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

namespace {

// Live processes whose /proc/<pid>/stat field `field` (4: parent, 5: group) is `value`.
std::vector<pid_t> ProcessesWhere(int field, pid_t value) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // Entries that aren't processes, such as "self", convert to 0 and are passed over.
    if (pid <= 0) continue;
    const auto fields = StatFields(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
    // A process that ended since the folder was listed has an empty stat text and so too few
    // fields.
    if (static_cast<int>(fields.size()) <= field) continue;
    const std::string& state = fields[3];
    if (state != "Z" && state != "X" && std::atoi(fields[static_cast<std::size_t>(field)].c_str()) == value) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  // readdir promises no order; sorting makes two results comparable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) { return ProcessesWhere(4, parent); }

// The group's leader counts as a member too while it is alive.
std::vector<pid_t> GroupMembers(pid_t group) { return ProcessesWhere(5, group); }

// Scans at least once, even with a timeout of 0. The result may hold fewer children than count
// when time runs out, or more if several start between two scans, so the caller has to check its
// size.
std::vector<pid_t> WaitForChildren(pid_t parent, std::size_t count, std::chrono::milliseconds timeout) {
  // A child counts once it runs its own program: until its exec it shows its
  // parent's command line (for long under QEMU, which forks for a vfork).
  const std::vector<std::string> parent_line = CommandLine(parent);
  const auto started = [&] {
    std::vector<pid_t> children;
    for (const pid_t child : ChildrenOf(parent)) {
      if (CommandLine(child) != parent_line) children.push_back(child);
    }
    return children;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pid_t> children = started();
  while (children.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    children = started();
  }
  return children;
}

namespace {

// A binfmt_misc handler of this machine that recognises programs by their
// first bytes: QEMU user mode for another architecture's programs.
struct Handler {
  std::string interpreter;
  bool keeps_argv0 = false;  // flag P
  std::size_t offset = 0;
  std::string magic;  // bytes, as masked
  // May be shorter than magic or empty; the bytes it lacks count as all ones when matching.
  std::string mask;
};

// Two digits make one byte: "7f45" gives 0x7f and 0x45. An odd last digit is dropped, and a pair
// that doesn't start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Where binfmt_misc isn't mounted the iterator starts at its end and the list is empty. Disabled
// handlers are left out, as are those without magic bytes, which go by file extension and can't be
// matched against a program's head.
std::vector<Handler> BinfmtHandlers() {
  std::vector<Handler> handlers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/sys/fs/binfmt_misc", error)) {
    const std::string name = entry.path().filename().string();
    if (name == "register" || name == "status") continue;
    std::istringstream text(ReadAll(entry.path()));
    std::string state;
    if (!std::getline(text, state) || state != "enabled") continue;
    Handler handler;
    for (std::string key, value; text >> key >> value;) {
      if (key == "interpreter") handler.interpreter = value;
      if (key == "flags:") handler.keeps_argv0 = value.find('P') != std::string::npos;
      if (key == "offset") handler.offset = std::stoul(value);
      if (key == "magic") handler.magic = FromHex(value);
      if (key == "mask") handler.mask = FromHex(value);
    }
    if (!handler.magic.empty()) handlers.push_back(handler);
  }
  return handlers;
}

}  // namespace

// Each argument ends in a null byte, so empty arguments are kept: "a\0\0" gives "a" and "". A
// process that is gone or a zombie gives an empty list.
std::vector<std::string> CommandLine(pid_t pid) {
  const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      argv.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Started through an interpreter that keeps argv[0], the process's command
  // line reads: the interpreter, the program's path, then its own argv.
  for (const Handler& handler : BinfmtHandlers()) {
    if (handler.keeps_argv0 && argv.size() >= 2 && argv.front() == handler.interpreter) {
      // Removes the interpreter and the program's path: {interpreter, /bin/x, x, 5} becomes {x,
      // 5}, the same as a native start would show.
      argv.erase(argv.begin(), argv.begin() + 2);
      break;
    }
  }
  return argv;
}

bool RunsThroughInterpreter(const std::string& program) {
  std::ifstream file(program, std::ios::binary);
  std::string head(256, '\0');  // binfmt_misc matches within the first 128 bytes
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to the bytes really read, so that the zero padding of a short file can't match a handler.
  head.resize(static_cast<std::size_t>(file.gcount()));
  for (const Handler& handler : BinfmtHandlers()) {
    if (head.size() < handler.offset + handler.magic.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < handler.magic.size() && matches; ++i) {
      const char mask = i < handler.mask.size() ? handler.mask[i] : '\xff';
      // Only the bits set in the mask count: with mask 0xfe and magic 0x02, a file byte of 0x03
      // matches.
      matches = (head[handler.offset + i] & mask) == handler.magic[i];
    }
    if (matches) return true;
  }
  return false;
}

// An ID of 0 stands for the calling thread. The set is empty when the call fails, for instance
// because the process has ended.
std::set<int> AllowedCpus(pid_t pid) {
  std::set<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
  }
  return cpus;
}

// Wants exactly these CPUs, not a subset. A process that has ended shows an empty set, so waiting
// for a non-empty one then runs into the deadline.
bool WaitForAffinity(pid_t pid, const std::set<int>& cpus, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (AllowedCpus(pid) != cpus) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

namespace {

// The sum of the given /proc/<pid>/stat fields (numbered as in proc(5)), in seconds.
double StatSeconds(pid_t pid, int first, int last) {
  // Both ends of the range are included: with 100 ticks a second, fields of 250 and 50 ticks add
  // up to 3.0 s. A process that is gone has no fields and gives 0.
  const auto fields = StatFields(ReadAll("/proc/" + std::to_string(pid) + "/stat"));
  double ticks = 0;
  for (int number = first; number <= last && number < static_cast<int>(fields.size()); ++number) {
    ticks += std::stod(fields[static_cast<std::size_t>(number)]);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double CpuSeconds(pid_t pid) { return StatSeconds(pid, 14, 15); }        // utime + stime
double SystemCpuSeconds(pid_t pid) { return StatSeconds(pid, 15, 15); }  // stime

// Provides the sampling and the sleeping as callables and leaves the timing and arithmetic to
// BusyShareNetOfSteal. The allowed CPUs are read once, at the start, so a change of affinity
// during the window goes unnoticed.
double BusyShare(pid_t pid, std::chrono::milliseconds window) {
  const std::set<int> cpus = AllowedCpus(pid);
  const std::string folder = "/proc/" + std::to_string(pid) + "/";
  const auto sample = [&] {
    BusySample now;
    now.runnable = RunnableSeconds(ReadAll(folder + "schedstat"));
    // Steal time is counted per CPU, so it can be attributed to the process only when it is bound
    // to a single one; otherwise it is taken as 0.
    now.steal = cpus.size() == 1 ? StealSeconds(ReadAll("/proc/stat"), *cpus.begin()) : 0;
    now.clock = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return now;
  };
  const auto wait = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  return BusyShareNetOfSteal(sample, wait, std::chrono::duration<double>(window).count());
}

// A zombie counts as dead although its /proc entry remains until it is reaped. Without an entry
// there is no "State:" line and the answer is false.
bool Alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
  }
  return false;
}

std::set<int> OwnCpus() { return AllowedCpus(0); }

namespace {

// Gives an empty string for a file that is missing or unreadable, which the cpuset and quota
// readers take as "no value here".
std::string FirstLine(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A cgroup hierarchy's mount, from /proc/self/mountinfo.
struct CgroupMount {
  std::string point;
  bool v2 = false;
  std::string options;  // with a comma before and after each: ",rw,cpuset,"
};

std::vector<CgroupMount> CgroupMounts() {
  std::vector<CgroupMount> mounts;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    const bool v2 = line.find(" - cgroup2 ") != std::string::npos;
    if (!v2 && line.find(" - cgroup ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field, point;
    // The fifth field is the mount point, and the text after the last space holds the hierarchy's
    // own options. "30 23 0:26 / /mnt/c rw - cgroup cgroup rw,cpu" gives "/mnt/c" and ",rw,cpu,".
    // Thanks to the outer commas a search for ",cpu," doesn't hit "cpuset".
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    mounts.push_back({point, v2, "," + line.substr(line.rfind(' ') + 1) + ","});
  }
  return mounts;
}

// One cgroup of this process: the folder of its hierarchy's mount and its own.
struct CgroupFolder {
  fs::path mount;
  fs::path own;
  bool v2 = false;
};

// This process's cgroups in the v2 hierarchy and in the v1 one that carries
// `controller`, v2 first. A path that leaves its mount ("/..", another
// cgroup namespace's) gives none.
std::vector<CgroupFolder> OwnCgroups(const std::string& controller) {
  std::string v2_path, v1_path;
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // "4:cpu,cpuacct:/a" gives the list ",cpu,cpuacct," and the path "/a". The v2 line "0::/a"
    // names no controllers, so its list is ",,".
    const std::string list = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (path.find("/..") != std::string::npos) continue;
    if (list == ",,") v2_path = path;
    if (list.find("," + controller + ",") != std::string::npos) v1_path = path;
  }
  const auto under = [](const std::string& mount, const std::string& path) {
    // The leading slash has to go: appending an absolute path to an fs::path would replace the
    // mount instead of extending it.
    return path == "/" ? fs::path(mount) : fs::path(mount) / path.substr(1);
  };
  std::vector<CgroupFolder> found;
  for (const CgroupMount& mount : CgroupMounts()) {
    if (mount.v2 && !v2_path.empty()) {
      found.insert(found.begin(), {mount.point, under(mount.point, v2_path), true});
    } else if (!mount.v2 && !v1_path.empty() &&
               mount.options.find("," + controller + ",") != std::string::npos) {
      found.push_back({mount.point, under(mount.point, v1_path), false});
    }
  }
  return found;
}

// The effective cpuset: of the nearest v2 folder that has one, else of v1.
std::optional<std::set<int>> CgroupCpuset() {
  for (const CgroupFolder& cgroup : OwnCgroups("cpuset")) {
    for (fs::path folder = cgroup.own;; folder = folder.parent_path()) {
      const std::set<int> cpus =
          CpusOfList(FirstLine(folder / (cgroup.v2 ? "cpuset.cpus.effective" : "cpuset.effective_cpus")));
      if (!cpus.empty()) return cpus;
      // In v2 a folder lacks the file when its parent doesn't pass the controller on, so the
      // search climbs up to the mount; in v1 the process's own folder decides. The comparison with
      // parent_path stops the climb at the root, which is its own parent.
      if (!cgroup.v2 || folder == cgroup.mount || folder == folder.parent_path()) break;
    }
  }
  return std::nullopt;
}

// The tightest CPU quota of this process's cgroups and their ancestors, in
// whole CPUs rounded up.
std::optional<long long> QuotaCpus() {
  std::optional<long long> tightest;
  for (const CgroupFolder& cgroup : OwnCgroups("cpu")) {
    for (fs::path folder = cgroup.own;; folder = folder.parent_path()) {
      long long quota = -1, period = 0;
      std::istringstream(cgroup.v2 ? FirstLine(folder / "cpu.max")
                                   : FirstLine(folder / "cpu.cfs_quota_us") + " " +
                                         FirstLine(folder / "cpu.cfs_period_us")) >>
          quota >> period;  // "max" reads as no quota
      // "max" fails to parse and leaves 0, and v1 writes -1 for no limit, so both are passed over.
      // A quota of 150000 in a period of 100000 gives (150000 + 99999) / 100000 = 2 CPUs.
      if (quota > 0 && period > 0) {
        const long long cpus = (quota + period - 1) / period;
        tightest = std::min(tightest.value_or(cpus), cpus);
      }
      if (folder == cgroup.mount || folder == folder.parent_path()) break;
    }
  }
  return tightest;
}

}  // namespace

// The online CPUs that the cpuset also allows, in ascending order. Without a cpuset, or with one
// that shares no CPU with the online list, all online CPUs count; without an online list, the
// cpuset alone does. With neither, the result is empty.
std::vector<int> NumberedCpus() {
  const std::set<int> online = CpusOfList(FirstLine("/sys/devices/system/cpu/online"));
  const std::optional<std::set<int>> cpuset = CgroupCpuset();
  std::vector<int> numbered;
  for (const int cpu : online) {
    if (cpuset && cpuset->contains(cpu)) numbered.push_back(cpu);
  }
  if (numbered.empty()) numbered.assign(online.begin(), online.end());
  if (numbered.empty() && cpuset) numbered.assign(cpuset->begin(), cpuset->end());
  return numbered;
}

// The smallest of three limits, and at least 1: an affinity of 8 CPUs, a quota of 2 and 4 numbered
// CPUs give 2.
int Processors() {
  long long count = static_cast<long long>(OwnCpus().size());
  if (const auto quota = QuotaCpus()) count = std::min(count, *quota);
  const std::size_t numbered = NumberedCpus().size();
  if (numbered > 0) count = std::min(count, static_cast<long long>(numbered));
  return static_cast<int>(std::max(count, 1LL));
}

// Translates a position in NumberedCpus into a CPU number: with CPUs 4 to 7, index 1 is CPU 5. An
// index outside the list makes at() throw, a negative one included, since it turns into a huge
// unsigned value. With no list the index itself is returned.
int CpuOf(int index) {
  const std::vector<int> numbered = NumberedCpus();
  return numbered.empty() ? index : numbered.at(static_cast<std::size_t>(index));
}

// Processors() doesn't exceed the number of numbered CPUs when there are some, so this index lies
// within the list.
int LastCpu() { return CpuOf(Processors() - 1); }

// Asked about this very process, the result also contains the descriptor that the listing itself
// has open. An unreadable folder gives an empty set.
std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

std::set<int> InheritableDescriptors(pid_t pid) {
  std::set<int> fds;
  for (const int fd : OpenDescriptors(pid)) {
    // "flags:" in octal, O_CLOEXEC among them for a close-on-exec descriptor.
    // One closed since the listing is not counted.
    std::istringstream info(ReadAll("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
    for (std::string field; info >> field;) {
      if (field != "flags:") continue;
      unsigned long flags = 0;
      if (info >> std::oct >> flags && (flags & O_CLOEXEC) == 0) fds.insert(fd);
      break;
    }
  }
  return fds;
}

TempFolder::TempFolder() : path_(NewFolder()) {}
TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// The program's path becomes argv[0], which Child also uses as the file to execute.
std::vector<std::string> Args(const std::string& exe, std::initializer_list<std::string> words) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), words);
  return argv;
}

// copy_file carries the permission bits over, so the copy stays executable; it throws if the name
// is already taken.
fs::path RenamedCopy(const std::string& exe, const fs::path& folder, const std::string& name) {
  const fs::path copy = folder / name;
  fs::copy_file(exe, copy);
  return copy;
}

void WriteScript(const fs::path& path, const std::string& body) {
  // The unnamed stream is closed at the end of this statement. A script still open for writing
  // could not be executed (ETXTBSY).
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

CgroupScope::CgroupScope(const std::string& controller) {
  // A cgroup v1 hierarchy that carries the controller, else the v2 one.
  for (const bool v2 : {false, true}) {
    for (const CgroupMount& mount : CgroupMounts()) {
      if (mount.v2 != v2) continue;
      const std::string& mount_point = mount.point;
      if (v2) {
        const std::string list = ReadAll(fs::path(mount_point) / "cgroup.controllers");
        if (list.find(controller) == std::string::npos) continue;
        std::ofstream(fs::path(mount_point) / "cgroup.subtree_control") << "+" << controller;
      } else if (mount.options.find("," + controller + ",") == std::string::npos) {
        continue;
      }
      static std::atomic<int> counter{0};
      const fs::path folder = fs::path(mount_point) / ("heatspindle-test-" + std::to_string(getpid()) + "-" +
                                                       std::to_string(counter++));
      std::error_code error;
      if (!fs::create_directory(folder, error)) return;
      folder_ = folder;
      v2_ = v2;
      // A process moved in here leaves the cgroup of the highest CPU weight
      // that the tests run in (tests/weighted.sh): it keeps that weight.
      if (v2) {
        Set("cpu.weight", "10000");
      } else if (controller == "cpu") {
        Set("cpu.shares", "262144");
      }
      return;
    }
  }
}

// rmdir fails while a process is still in the cgroup, so it is repeated for up to 200 times 10 ms,
// about 2 s. The control files inside can't be deleted one by one; they disappear with the folder.
CgroupScope::~CgroupScope() {
  for (int i = 0; i < 200 && !folder_.empty() && rmdir(folder_.c_str()) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
}

std::string CgroupScope::ParentValue(const std::string& file) const {
  std::ifstream in(folder_.parent_path() / file);
  std::string value;
  std::getline(in, value);
  return value;
}

bool CgroupScope::Set(const std::string& file, const std::string& value) const {
  std::ofstream out(folder_ / file);
  out << value;
  // The kernel judges a value when it is written. Flushing forces that write now, so a refusal
  // shows in good() instead of getting lost when the stream is destroyed.
  out.flush();
  return out.good();
}

// The shell enters the cgroup itself and then becomes the program: exec keeps the process ID, so
// the program is inside from its first instruction and is still the direct child. argv[0] arrives
// as $0 and the rest as $@. If joining fails, && keeps the program from starting outside the
// cgroup.
std::vector<std::string> CgroupScope::Inside(std::vector<std::string> argv) const {
  argv.insert(
      argv.begin(),
      {"/bin/sh", "-c", "echo $$ > '" + (folder_ / "cgroup.procs").string() + "' && exec \"$0\" \"$@\""});
  return argv;
}

namespace {

// The cpuset.cpus files of the cgroup v1 cpuset hierarchy with their
// contents, parents before children (a child's set must fit its parent's).
std::vector<std::pair<std::string, std::string>> V1Cpusets() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const CgroupMount& mount : CgroupMounts()) {
    if (mount.v2 || mount.options.find(",cpuset,") == std::string::npos) continue;
    std::error_code error;
    for (fs::recursive_directory_iterator it(mount.point, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == "cpuset.cpus")
        files.emplace_back(it->path().string(), ReadAll(it->path()));
    }
  }
  // Depth is the number of slashes: "/c/cpuset.cpus" has 2 and comes before "/c/a/cpuset.cpus"
  // with 3.
  std::ranges::stable_sort(files, [](const auto& a, const auto& b) {
    return std::ranges::count(a.first, '/') < std::ranges::count(b.first, '/');
  });
  return files;
}

// Plain system calls only: it runs in a forked copy of a process that may have threads.
void WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) {
    // Read-only (the root cpuset follows the online CPUs by itself): nothing to restore.
  }
  close(fd);
}

}  // namespace

// Each way to fail leaves its reason in why_. The guardian is forked before the CPU goes offline,
// so the restoring process already exists when there is something to restore, even if the test is
// killed.
OfflineCpu::OfflineCpu(int cpu) {
  const std::string online = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
  if (geteuid() != 0) {
    why_ = "taking a CPU offline takes root";
    return;
  }
  if (access(online.c_str(), W_OK) != 0) {
    why_ = online + " is not writable here (no CPU hot-plug, or a container)";
    return;
  }
  // Read while the CPU is still online: the kernel strips an offline CPU from v1 cpusets and
  // doesn't put it back when it returns.
  const auto cpusets = V1Cpusets();
  int pipe_ends[2];
  // Close-on-exec keeps programs started later from inheriting the write end; the guardian sees
  // the end of input only when no copy of it is open.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    why_ = "no pipe for the guardian";
    return;
  }
  guardian_ = fork();
  if (guardian_ == 0) {
    // The guardian: in a session of its own, deaf to the signals that end a
    // test run, it waits until the test lets go or dies, then restores.
    setsid();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal_number, SIG_IGN);
    // The guardian's own copy of the write end would keep its read from ever reporting the end of
    // input.
    close(pipe_ends[1]);
    char byte = 0;
    for (;;) {
      const ssize_t length = read(pipe_ends[0], &byte, 1);
      if (length == 0 || (length < 0 && errno != EINTR)) break;
    }
    // The CPU comes back first, since a cpuset can't be given a CPU that is offline; the cpusets
    // follow, parents before children.
    WriteText(online, "1");
    for (const auto& [path, text] : cpusets) WriteText(path, text);
    // _exit skips the exit handlers and the buffered output that the fork copied from the test
    // process, which would otherwise run or appear twice.
    _exit(0);
  }
  close(pipe_ends[0]);
  release_ = pipe_ends[1];
  if (guardian_ < 0) {
    why_ = "no guardian process";
    return;
  }
  std::ofstream out(online);
  out << "0";
  out.flush();
  // Reads the state back as well as checking the write. After a refusal the guardian stays, and
  // the destructor ends it in the usual way.
  if (!out.good() || ReadAll(online).find('0') != 0)
    why_ = "the kernel refused to take CPU " + std::to_string(cpu) + " offline";
}

// Closing the pipe is what lets the guardian go on, so it must precede the wait; the other way
// round both would wait for each other. Once waitpid returns, the guardian has finished its
// restoring writes.
OfflineCpu::~OfflineCpu() {
  if (release_ >= 0) close(release_);
  if (guardian_ > 0) waitpid(guardian_, nullptr, 0);
}

}  // namespace e2e

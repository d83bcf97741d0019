#include "platform/machine_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

constexpr const char* kTraceRoots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};
constexpr const char* kInstancePrefix = "heatspindle-soak-";

[[maybe_unused]] std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

[[maybe_unused]] std::string CpuVendor() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (!line.starts_with("vendor_id")) continue;
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return {};
}

// Instances that an ended soak left (killed before it could remove its own).
// (These three serve the x86 reading alone.)
[[maybe_unused]] void RemoveStaleInstances(const std::string& instances) {
  DIR* folder = opendir(instances.c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(kInstancePrefix)) continue;
    const long pid = std::strtol(name.c_str() + std::strlen(kInstancePrefix), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      rmdir((instances + "/" + name).c_str());
  }
  closedir(folder);
}

}  // namespace

struct MachineCheckSource::State {
  int fd = -1;
  std::string instance;  // the trace instance's folder, or empty
  std::string partial;   // a line not yet whole
};

MachineCheckSource::MachineCheckSource() : state_(std::make_unique<State>()) {
#if !defined(__x86_64__) && !defined(__i386__)
  unavailable_ = "machine checks are read on x86 processors only";
#else
  vendor_ = CpuVendor();
  // A kernel built without machine-check handling (or one that turned it off)
  // logs none, whatever the processor raises.
  struct stat handled {};
  if (stat("/sys/devices/system/machinecheck", &handled) != 0) {
    unavailable_ = "this kernel does not handle machine checks (no /sys/devices/system/machinecheck)";
    return;
  }
  std::string trace_problem = "no tracefs is mounted";
  for (const char* root : kTraceRoots) {
    const std::string base = root;
    struct stat info {};
    if (stat((base + "/instances").c_str(), &info) != 0) {
      if (errno != EACCES) continue;
      trace_problem = Errno("cannot read tracefs at " + base);
      break;
    }
    if (stat((base + "/events/mce/mce_record").c_str(), &info) != 0) {
      trace_problem = "the kernel has no mce:mce_record trace event";
      break;
    }
    RemoveStaleInstances(base + "/instances");
    const std::string instance = base + "/instances/" + kInstancePrefix + std::to_string(getpid());
    if (mkdir(instance.c_str(), 0700) != 0) {
      trace_problem = Errno("cannot make the trace instance " + instance);
      break;
    }
    state_->instance = instance;
    if (!WriteFile(instance + "/trace_clock", "mono") ||
        !WriteFile(instance + "/events/mce/mce_record/enable", "1")) {
      trace_problem = Errno("cannot enable mce:mce_record in " + instance);
      break;
    }
    state_->fd = open((instance + "/trace_pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (state_->fd >= 0) return;
    trace_problem = Errno("cannot open " + instance + "/trace_pipe");
    break;
  }
  if (!state_->instance.empty()) {
    rmdir(state_->instance.c_str());
    state_->instance.clear();
  }
  // The kernel log holds a record only where no other consumer (EDAC, mcelog)
  // took it; from its end on.
  state_->fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (state_->fd >= 0 && lseek(state_->fd, 0, SEEK_END) >= 0) {
    format_ = MachineCheckFormat::kKernelLog;
    return;
  }
  const std::string log_problem = Errno("cannot read the kernel log /dev/kmsg");
  if (state_->fd >= 0) close(state_->fd);
  state_->fd = -1;
  unavailable_ = "no machine-check records can be read (" + trace_problem + "; " + log_problem + ")";
#endif
}

MachineCheckSource::~MachineCheckSource() {
  if (state_->fd >= 0) close(state_->fd);
  if (!state_->instance.empty()) {
    WriteFile(state_->instance + "/events/mce/mce_record/enable", "0");
    rmdir(state_->instance.c_str());
  }
}

std::vector<std::string> MachineCheckSource::Take() {
  std::vector<std::string> lines;
  if (state_->fd < 0) return lines;
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(state_->fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EPIPE) continue;  // the kernel log overwrote records not yet read
    if (got <= 0) break;                      // EAGAIN: nothing more now
    if (format_ == MachineCheckFormat::kKernelLog) {
      // One record a read: "6,1234,35118627,-;mce: [Hardware Error]: ...\n" and its " KEY=value" lines.
      std::string record(buffer, static_cast<std::size_t>(got));
      const std::size_t semicolon = record.find(';');
      record = record.substr(semicolon == std::string::npos ? 0 : semicolon + 1);
      lines.push_back(record.substr(0, record.find('\n')));
      continue;
    }
    state_->partial.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = state_->partial.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(state_->partial.substr(start, end - start));
    state_->partial.erase(0, start);
  }
  return lines;
}

}  // namespace platform

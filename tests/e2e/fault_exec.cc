// fault_exec: runs a program with real faults injected, for the fault tests.
//
//   fault_exec [--hide PATH]... [--fail-getrandom] [--fail-droppable-mmap] [--fail-setaffinity]
//              [--fail-pidfd-open] [--address-space BYTES] [--file-size BYTES] -- PROGRAM ARGUMENT...
//
// --hide PATH             binds /dev/null over PATH in a mount namespace of its own,
//                         on a mount made private there (see MakeHoldingMountPrivate)
// --fail-getrandom        a seccomp filter makes getrandom(2) fail with EIO
// --fail-droppable-mmap   a seccomp filter makes mmap(2) with MAP_DROPPABLE fail with ENOMEM
// --fail-setaffinity      a seccomp filter makes sched_setaffinity(2) fail with EPERM
// --fail-pidfd-open       a seccomp filter makes pidfd_open(2) fail with ENOSYS, as before Linux 5.3
// --address-space BYTES   RLIMIT_AS
// --file-size BYTES       RLIMIT_FSIZE, with SIGXFSZ ignored: a write past it fails with EFBIG,
//                         as on a full disk
// Then it execs PROGRAM in place (same pid, same process group). Any set-up
// failure ends it with status 125 and a line on stderr.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kMapDroppable = 0x08;  // MAP_DROPPABLE, Linux 6.11
// The filters act on this architecture's system calls only.
#if defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#endif

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fault_exec: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

// Makes the mount that holds `path` private in this mount namespace, so that
// a bind over the path reaches no other namespace: the nearest mount point at
// or above it, which is / on most machines. In a chroot whose / is only a
// directory of the host's root mount, the mount holding a file there has no
// path in reach: it cannot be made private, and a bind on it could spread to
// the host (where / is shared), so that fails. Bind the root onto itself first.
void MakeHoldingMountPrivate(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) Fail("resolve " + path);
  std::string at = resolved;
  std::free(resolved);
  for (;;) {
    if (mount(nullptr, at.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return;
    if (errno != EINVAL) Fail("make the mount at " + at + " private");
    if (at == "/") Fail("make the mount holding " + path + " private: no mount point at or above it here");
    const std::size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

sock_filter Statement(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
sock_filter Jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no) {
  return BPF_JUMP(code, k, yes, no);
}

struct Faults {
  bool getrandom = false;
  bool droppable_mmap = false;
  bool setaffinity = false;
  bool pidfd_open = false;
  bool Any() const { return getrandom || droppable_mmap || setaffinity || pidfd_open; }
};

// System call `nr` fails with `error`.
void FailCall(std::vector<sock_filter>& program, unsigned nr, unsigned error) {
  program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
}

void InstallFilter(const Faults& faults) {
  const unsigned allow = SECCOMP_RET_ALLOW;
  std::vector<sock_filter> program = {
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      Jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      Statement(BPF_RET | BPF_K, allow),
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (faults.getrandom) FailCall(program, SYS_getrandom, EIO);
  if (faults.setaffinity) FailCall(program, SYS_sched_setaffinity, EPERM);
  if (faults.pidfd_open) FailCall(program, SYS_pidfd_open, ENOSYS);
  if (faults.droppable_mmap) {
    program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 3));
    program.push_back(
        Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])));  // flags, low word
    program.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, kMapDroppable, 0, 1));
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM));
  }
  program.push_back(Statement(BPF_RET | BPF_K, allow));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) Fail("seccomp");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hidden;
  Faults faults;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    if (option == "--hide" && i + 1 < argc) {
      hidden.emplace_back(argv[++i]);
    } else if (option == "--fail-getrandom") {
      faults.getrandom = true;
    } else if (option == "--fail-droppable-mmap") {
      faults.droppable_mmap = true;
    } else if (option == "--fail-setaffinity") {
      faults.setaffinity = true;
    } else if (option == "--fail-pidfd-open") {
      faults.pidfd_open = true;
    } else if (option == "--address-space" && i + 1 < argc) {
      const rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) Fail("RLIMIT_AS");
    } else if (option == "--file-size" && i + 1 < argc) {
      const rlim_t bytes = std::strtoull(argv[++i], nullptr, 10);
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) Fail("RLIMIT_FSIZE");
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) Fail("SIGXFSZ");
    } else {
      errno = EINVAL;
      Fail("unknown option " + option);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    Fail("no program after --");
  }
  if (!hidden.empty()) {
    if (unshare(CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWNS)");
    for (const std::string& path : hidden) {
      MakeHoldingMountPrivate(path);
      if (mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("hide " + path);
    }
  }
  if (faults.Any()) InstallFilter(faults);
  execv(argv[i + 1], argv + i + 1);
  Fail(std::string("exec ") + argv[i + 1]);
}

// Reference loads for the whole-program benchmark:
//   bench_tool spawn-floor N PROGRAM    starts N PROGRAM, all at once, then waits
//                                       for them; prints seconds

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

int SpawnFloor(int count, char* program) {
  char* argv[] = {program, nullptr};
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 1;
    children.push_back(pid);
  }
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", elapsed.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "spawn-floor") == 0) return SpawnFloor(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: bench_tool spawn-floor N PROGRAM\n");
  return 2;
}

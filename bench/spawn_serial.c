/* The floor a launch of N rejecting workers is measured against: starts
   PROGRAM N times, one after another, waiting for each to end before the
   next starts. Usage: spawn_serial N PROGRAM */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn_serial N PROGRAM\n");
    return 2;
  }
  const int count = atoi(argv[1]);
  char* child_argv[] = {argv[2], NULL};
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], NULL, NULL, child_argv, environ) != 0) return 1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
  }
  return 0;
}

/* fail_alloc: an LD_PRELOAD shim that makes every allocation of a process
 * fail from its N-th on, for the allocation-failure sweep.
 *
 *   FAIL_ALLOC_FROM=N       the N-th call (counted from 1) of malloc, calloc,
 *                           realloc, posix_memalign, aligned_alloc or memalign
 *                           that the process makes from the start of its main
 *                           on, and every later one, fails with ENOMEM; unset
 *                           or 0: none fails
 *   FAIL_ALLOC_MARKER=PATH  at its first failed call, the process writes a
 *                           line to PATH: no file, no failed call
 *
 * Only the process started with the shim counts and fails: at the start of its
 * main the shim takes both variables and LD_PRELOAD out of its environment, so
 * that the processes it starts run without the shim. What the C runtime and
 * the C++ runtime allocate for themselves before main (the C++ runtime's
 * emergency pool for exceptions among it) is never failed: the shim wraps main
 * through __libc_start_main. The program links the C++ runtime statically, so
 * operator new comes here through malloc; glibc and its dynamic loader call
 * malloc through the symbol too (reallocarray and strdup, say, come here as
 * realloc and malloc). free and the rest go to glibc unchanged: every block the
 * shim hands out is glibc's own. */

#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): RTLD_NEXT
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* glibc's own allocator, under the names it exports for such shims. */
// NOLINTBEGIN(bugprone-reserved-identifier)
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
// NOLINTEND(bugprone-reserved-identifier)

/* Set once, before main; getenv, strtoul and unsetenv allocate nothing. */
static int g_in_main = 0;
static unsigned long g_from = 0;
static const char* g_marker = NULL;

static unsigned long g_calls = 0;
static int g_failed = 0;

static void Mark(void) {
  if (g_marker == NULL) return;
  const int fd = open(g_marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char kLine[] = "an allocation failed\n";
  (void)!write(fd, kLine, sizeof kLine - 1);
  close(fd);
}

/* True when this call is to fail. */
static int Fails(void) {
  if (!__atomic_load_n(&g_in_main, __ATOMIC_RELAXED)) return 0;
  const unsigned long call = __atomic_add_fetch(&g_calls, 1, __ATOMIC_RELAXED);
  if (g_from == 0 || call < g_from) return 0;
  if (!__atomic_exchange_n(&g_failed, 1, __ATOMIC_RELAXED)) Mark();
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return Fails() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return Fails() ? NULL : __libc_calloc(count, size); }

void* realloc(void* block, size_t size) { return Fails() ? NULL : __libc_realloc(block, size); }

void* memalign(size_t alignment, size_t size) { return Fails() ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* got = memalign(alignment, size);
  if (got == NULL) return ENOMEM;
  *block = got;
  return 0;
}

typedef int Main(int, char**, char**);
typedef int StartMain(Main*, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

static Main* g_main = NULL;

static int CountingMain(int argc, char** argv, char** env) {
  const char* from = getenv("FAIL_ALLOC_FROM");
  g_from = from != NULL ? strtoul(from, NULL, 10) : 0;
  g_marker = getenv("FAIL_ALLOC_MARKER"); /* the text stays where it is */
  unsetenv("FAIL_ALLOC_FROM");
  unsetenv("FAIL_ALLOC_MARKER");
  unsetenv("LD_PRELOAD");
  __atomic_store_n(&g_in_main, 1, __ATOMIC_RELAXED);
  return g_main(argc, argv, env);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C runtime's entry to main
int __libc_start_main(Main* main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  StartMain* start = (StartMain*)dlsym(RTLD_NEXT, "__libc_start_main");
  g_main = main;
  return start(CountingMain, argc, argv, init, fini, rtld_fini, stack_end);
}

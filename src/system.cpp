// Services every module may call: the wall clock and the allocation that
// ends the process when it fails. They call no module of the library.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <omp.h>

#include "proto.h"
#include "switches.h"
#include "vantorix.h"

double get_wall_time(void) {
  struct timeval t;
  if (gettimeofday(&t, nullptr) != 0) return 0.0;
  return (double)t.tv_sec + (double)t.tv_usec * 1e-6;
}

void *allocate_or_exit(size_t bytes, int status, const char *format, ...) {
  void *p = MallocFunc(bytes);
  if (p || bytes == 0) return p;
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
  exit(status);
}

// The OpenMP run time ends the process with status 1, the node budget's,
// when it cannot create a thread. Its threads are created when a team is
// first formed and then kept for every later region of that size, so the
// team is formed once at a known point, and an exit while it is being
// formed (only the run time ends the process then) is turned into the
// library's own message and status. The handler is registered with atexit,
// which ties it to this library: it goes when a host unloads the library.
static int TeamThreads;  // nonzero while the team is being formed

static void team_start_failed(void) {
  if (!TeamThreads) return;
  printf("Could not start a team of %d threads (thread creation failed): lower OMP_NUM_THREADS or raise "
         "the memory limit. Terminating.\n",
         TeamThreads);
  fflush(stdout);
  _exit(VTX_EXIT_THREADS);
}

void start_thread_team(void) {
  static bool registered = false;
  if (!registered) registered = atexit(team_start_failed) == 0;
  TeamThreads = omp_get_max_threads();
  int started = 0;  // a region with work in it, so that it is not left out
#pragma omp parallel
  {
#pragma omp atomic
    started++;
  }
  (void)started;
  TeamThreads = 0;
}

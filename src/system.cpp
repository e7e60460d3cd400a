// Services every module may call: the wall clock and the allocation that
// ends the process when it fails. They call no module of the library.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "proto.h"
#include "switches.h"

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

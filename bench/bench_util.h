// Clock and memory readings shared by the benchmark programs.
#ifndef VANTORIX_BENCH_UTIL_H
#define VANTORIX_BENCH_UTIL_H

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// CPU seconds of every thread of the process, user and system.
inline double process_cpu() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double now() {
  struct timeval t;
  gettimeofday(&t, nullptr);
  return (double)t.tv_sec + 1e-6 * (double)t.tv_usec;
}

// A "Key:   N kB" field of /proc/self/status, in kB (-1 if unreadable).
inline long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t kl = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, kl) == 0) v = atol(line + kl);
  fclose(f);
  return v;
}

// Resets the peak resident size (VmHWM) to the current one, so that a later
// reading is the peak of what ran in between.
inline bool reset_hwm() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

#endif

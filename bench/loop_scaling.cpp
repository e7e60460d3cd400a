// The machine's own parallel scaling, for bench/compare: plain loops of
// fixed total work split over OMP_NUM_THREADS threads. Their speed-up is
// what the cores the run actually gets allow; a shared or busy machine
// shows here first.
//
//   loop_scaling [SECONDS_OF_WORK_AT_ONE_THREAD] [KIND]
//
// KIND (default chain):
//   chain   one dependent chain of scalar square roots and divisions: bound
//           by their latency, it hides execution units or caches the
//           virtual cores may share on the host
//   packed  eight independent chains of 4-lane square roots and divisions:
//           bound by the divider's throughput, as the kernel rows are
//   l2, l3  each thread adds into its own buffer of 256 kB (inside its L2)
//           or 1 MB (beyond it, all threads' inside the shared L3), as the
//           depth grid's read-add-write
//   dram    the threads add into shares of one 256 MB buffer
//
// Prints one JSON line: the kind, the threads, the best wall time of three
// runs and the threads' summed CPU seconds in that run.
#include <immintrin.h>
#include <omp.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"

// CPU seconds of the calling thread: the threads' sum against one thread's
// tells cores that run slower together (shared units, caches, memory) from
// cores the run does not get (other work, preemption).
static double thread_cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static double cpu_sum;  // the threads' CPU seconds in the last run

static double chain(long total) {
  double sink = 0;
  cpu_sum = 0;
#pragma omp parallel reduction(+ : sink, cpu_sum)
  {
    const double c0 = thread_cpu();
    double x = 1.0 + omp_get_thread_num();
#pragma omp for schedule(static) nowait
    for (long i = 0; i < total; i++) x = std::sqrt(x + 1.5) / 1.0000001;
    sink += x;
    cpu_sum += thread_cpu() - c0;
  }
  return sink;
}

__attribute__((target("avx2"))) static double packed(long total) {
  double sink = 0;
  cpu_sum = 0;
#pragma omp parallel reduction(+ : sink, cpu_sum)
  {
    const double c0 = thread_cpu();
    const __m256d add = _mm256_set1_pd(1.5), div = _mm256_set1_pd(1.0000001);
    __m256d x[8];
    for (int c = 0; c < 8; c++) x[c] = _mm256_set1_pd(1.0 + omp_get_thread_num() + c);
    // One step is 32 square roots and divisions (eight chains of four lanes).
#pragma omp for schedule(static) nowait
    for (long i = 0; i < total / 32; i++)
      for (int c = 0; c < 8; c++) x[c] = _mm256_div_pd(_mm256_sqrt_pd(_mm256_add_pd(x[c], add)), div);
    double lanes[4];
    for (int c = 1; c < 8; c++) x[0] = _mm256_add_pd(x[0], x[c]);
    _mm256_storeu_pd(lanes, x[0]);
    sink += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    cpu_sum += thread_cpu() - c0;
  }
  return sink;
}

// Adds into each thread's own buffer of `doubles`, `total` additions in all.
__attribute__((target("avx2"))) static double own_buffer(long total, long doubles) {
  double sink = 0;
  cpu_sum = 0;
#pragma omp parallel reduction(+ : sink, cpu_sum)
  {
    const double c0 = thread_cpu();
    std::vector<double> a(doubles, 1.0);
    const __m256d one = _mm256_set1_pd(1.0);
    long passes = 0;
#pragma omp for schedule(static) nowait
    for (long p = 0; p < total / doubles; p++) passes++;
    for (long p = 0; p < passes; p++)
      for (long i = 0; i < doubles; i += 4)
        _mm256_storeu_pd(&a[i], _mm256_add_pd(_mm256_loadu_pd(&a[i]), one));
    sink += a[doubles - 1];
    cpu_sum += thread_cpu() - c0;
  }
  return sink;
}

__attribute__((target("avx2"))) static double shared_buffer(long total, std::vector<double> &a) {
  const long doubles = (long)a.size();
  cpu_sum = 0;
#pragma omp parallel reduction(+ : cpu_sum)
  {
    const double c0 = thread_cpu();
    const __m256d one = _mm256_set1_pd(1.0);
    // The same shares each pass (static), so no pass waits for another.
    for (long p = 0; p < total / doubles; p++) {
#pragma omp for schedule(static) nowait
      for (long i = 0; i < doubles; i += 4)
        _mm256_storeu_pd(&a[i], _mm256_add_pd(_mm256_loadu_pd(&a[i]), one));
    }
    cpu_sum += thread_cpu() - c0;
  }
  return a[doubles - 1];
}

int main(int argc, char **argv) {
  const double target = argc > 1 ? atof(argv[1]) : 0.5;
  const char *kind = argc > 2 ? argv[2] : "chain";
  // Steps a second on one core, about: 1e8 chained, 8e8 packed, 4e9-5e9
  // additions in cache and about 1e9 from memory.
  double rate = 1e8;
  long doubles = 0;
  std::vector<double> big;
  if (!strcmp(kind, "packed")) {
    rate = 8e8;
  } else if (!strcmp(kind, "l2")) {
    rate = 5e9, doubles = 256 * 1024 / 8;
  } else if (!strcmp(kind, "l3")) {
    rate = 4e9, doubles = 1024 * 1024 / 8;
  } else if (!strcmp(kind, "dram")) {
    rate = 1e9, big.assign(256L * 1024 * 1024 / 8, 1.0);
  } else if (strcmp(kind, "chain")) {
    fprintf(stderr, "loop_scaling: unknown kind %s\n", kind);
    return 2;
  }
  const long total = (long)(target * rate);
  double best = -1, best_cpu = 0, sink = 0;
  for (int r = 0; r < 3; r++) {
    double t0 = now();
    if (!strcmp(kind, "chain"))
      sink += chain(total);
    else if (!strcmp(kind, "packed"))
      sink += packed(total);
    else if (doubles)
      sink += own_buffer(total, doubles);
    else
      sink += shared_buffer(total, big);
    double t = now() - t0;
    if (best < 0 || t < best) best = t, best_cpu = cpu_sum;
  }
  printf("{\"kind\": \"%s\", \"threads\": %d, \"seconds\": %.6f, \"cpu_seconds\": %.6f, "
         "\"checksum\": %.3f}\n",
         kind, omp_get_max_threads(), best, best_cpu, sink);
  return 0;
}

// The machine's own parallel scaling, for bench/compare: a plain arithmetic
// loop (square roots and divisions, no memory traffic) of fixed total work,
// split over OMP_NUM_THREADS threads. Its speed-up is what the cores the
// run actually gets allow; a shared or busy machine shows here first.
//
//   loop_scaling [SECONDS_OF_WORK_AT_ONE_THREAD]
//
// Prints one JSON line: the threads and the best wall time of three runs.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"

int main(int argc, char **argv) {
  const double target = argc > 1 ? atof(argv[1]) : 0.5;
  // About 1e8 iterations a second on one core.
  const long total = (long)(target * 1e8);
  double best = -1, sink = 0;
  for (int r = 0; r < 3; r++) {
    double t0 = now();
#pragma omp parallel reduction(+ : sink)
    {
      double x = 1.0 + omp_get_thread_num();
#pragma omp for schedule(static)
      for (long i = 0; i < total; i++) x = std::sqrt(x + 1.5) / 1.0000001;
      sink += x;
    }
    double t = now() - t0;
    if (best < 0 || t < best) best = t;
  }
  printf("{\"threads\": %d, \"seconds\": %.6f, \"checksum\": %.3f}\n", omp_get_max_threads(), best, sink);
  return 0;
}

// Smoothing-length stage benchmark: clustered particles (a few dense clumps
// in a sparse background, in random order), wall time of each step, particles
// per second and peak memory.
//
//   bench_hsml [N ...] [-k K ...] [-s SCALE ...]
//       defaults: N = 1000000 10000000, K = 32 64, SCALE = 1 (positions and
//       Hmax multiplied by it: the cost should not depend on it)
//   OMP_NUM_THREADS=1 bench_hsml ...    one thread
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "bench_util.h"

static std::vector<float> clustered(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const int nclump = 6;
  float c[nclump][3], sig[nclump];
  for (int k = 0; k < nclump; k++) {
    for (int j = 0; j < 3; j++) c[k][j] = 0.2f + 0.6f * uni(rng);
    sig[k] = 0.004f * (1 + 3 * k);
  }
  std::vector<float> pos(3 * (size_t)n);
  for (int i = 0; i < n; i++) {
    float u = uni(rng);
    int k = u < 0.2f ? -1 : (int)((u - 0.2f) / 0.8f * nclump);  // 20% background
    if (k >= nclump) k = nclump - 1;
    for (int j = 0; j < 3; j++) pos[3 * (size_t)i + j] = k < 0 ? uni(rng) : c[k][j] + sig[k] * gauss(rng);
  }
  return pos;
}

int main(int argc, char **argv) {
  std::vector<int> ns, ks;
  std::vector<float> scales;
  char mode = 'n';
  for (int a = 1; a < argc; a++) {
    if (strcmp(argv[a], "-k") == 0 || strcmp(argv[a], "-s") == 0) {
      mode = argv[a][1];
      continue;
    }
    if (mode == 's')
      scales.push_back(strtof(argv[a], nullptr));
    else
      (mode == 'k' ? ks : ns).push_back(atoi(argv[a]));
  }
  if (ns.empty()) ns = {1000000, 10000000};
  if (ks.empty()) ks = {32, 64};
  if (scales.empty()) scales = {1.0f};

  // The stage's own messages go to /dev/null; the report to the real stdout.
  fflush(stdout);
  FILE *report = fdopen(dup(1), "w");
  if (!freopen("/dev/null", "w", stdout)) return 1;

  fprintf(report, "smoothing lengths, clustered particles, %d threads\n", omp_get_max_threads());
  fprintf(report, "%10s %4s %7s %8s %8s %8s %8s %8s %9s %9s %10s %10s\n", "N", "k", "scale", "order", "alloc",
          "build", "search", "restore", "total", "Mpart/s", "search/s", "peak MB");
  for (int n : ns) {
    std::vector<float> pos1 = clustered(n, 12345);
    for (float scale : scales)
    for (int k : ks) {
      std::vector<float> pos0 = pos1;
      for (float &x : pos0) x *= scale;
      std::vector<float> pos = pos0, hsml(n, 0.0f);
      NumPart = n;
      P = (particle_data *)pos.data();
      Hsml = hsml.data();
      DesDensNgb = k;
      Hmax = scale;
      Softening = scale / 512 / 100;
      long base_kb = status_kb("VmRSS:");
      reset_hwm();

      double t0 = get_wall_time();
      peano_hilbert_order();
      double t1 = get_wall_time();
      tree_treeallocate(compute_maxnodes(n), n);
      double t2 = get_wall_time();
      tree_treebuild();
      double t3 = get_wall_time();
      determine_hsml();
      double t4 = get_wall_time();
      tree_treefree();
      double t4b = get_wall_time();
      restore_original_order();
      double t5 = get_wall_time();
      fflush(stdout);

      long peak_kb = status_kb("VmHWM:");
      double total = t5 - t0;
      fprintf(report, "%10d %4d %7.0e %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %9.3f %10.3g %10.1f\n", n, k,
              (double)scale, t1 - t0, t2 - t1,
              t3 - t2, t4 - t3, t5 - t4b, total, n / total / 1e6, n / (t4 - t3), (peak_kb - base_kb) / 1024.0);
      fflush(report);
    }
  }
  fprintf(report, "(seconds; peak MB = peak resident size above the particle arrays)\n");
  fclose(report);
  return 0;
}

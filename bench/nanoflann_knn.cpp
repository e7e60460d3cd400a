// k-th nearest neighbour distance of every particle with nanoflann, for
// bench/compare. The query point counts as its own first neighbour, as in
// vantorix. Squared distances are summed in double from single-precision
// differences and the result is stored as sqrtf of the float square, so the
// figures are directly comparable with vantorix's smoothing lengths.
//
//   nanoflann_knn POSFILE N K OUTFILE [REPEAT [COUNT]]
//
// POSFILE holds N*3 float32 (x, y, z); OUTFILE receives N float32. Queries
// run in OpenMP parallel (OMP_NUM_THREADS threads) in the order of the
// tree's own leaves, as a user who cares about speed queries (neighbouring
// queries walk the same nodes); the build is nanoflann's own, sequential.
// Built -O3 -march=native, as a header library is compiled by its users.
// Prints one JSON line with the best build/query/total times and the peak
// memory of the search; with COUNT 1, also the distances to points its
// queries formed, counted in one more (untimed) run.
#include <omp.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nanoflann.hpp>

#include "bench_util.h"

namespace {

struct Cloud {
  const float *pos;
  size_t n;
  size_t kdtree_get_point_count() const { return n; }
  float kdtree_get_pt(size_t i, size_t d) const { return pos[3 * i + d]; }
  template <class BBOX>
  bool kdtree_get_bbox(BBOX &) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, Cloud, double>, Cloud, 3, uint32_t>;

// The same metric, counting the point distances it forms.
thread_local long long Formed = 0;
struct CountingL2 : nanoflann::L2_Simple_Adaptor<float, Cloud, double> {
  using Base = nanoflann::L2_Simple_Adaptor<float, Cloud, double>;
  using Base::Base;
  inline double evalMetric(const float *a, const uint32_t b, size_t size) const {
    Formed++;
    return Base::evalMetric(a, b, size);
  }
};
using CountingTree = nanoflann::KDTreeSingleIndexAdaptor<CountingL2, Cloud, 3, uint32_t>;

template <class T>
void query_all(const T &tree, const std::vector<float> &pos, size_t n, size_t k, std::vector<float> &out,
               long long *formed) {
  long long total = 0;
#pragma omp parallel reduction(+ : total)
  {
    std::vector<uint32_t> idx(k);
    std::vector<double> d2(k);
    Formed = 0;
#pragma omp for schedule(dynamic, 256)
    for (size_t q = 0; q < n; q++) {
      const size_t i = tree.vAcc[q];  // the tree's order
      size_t got = tree.knnSearch(&pos[3 * i], k, idx.data(), d2.data());
      out[i] = got == k ? sqrtf((float)d2[k - 1]) : NAN;
    }
    total += Formed;
  }
  if (formed) *formed = total;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s POSFILE N K OUTFILE [REPEAT]\n", argv[0]);
    return 2;
  }
  size_t n = strtoull(argv[2], nullptr, 10);
  size_t k = strtoull(argv[3], nullptr, 10);
  int repeat = argc > 5 ? atoi(argv[5]) : 1;
  const bool count = argc > 6 && atoi(argv[6]) == 1;
  if (k < 1 || k > n || repeat < 1) {
    fprintf(stderr, "bad K or REPEAT\n");
    return 2;
  }
  std::vector<float> pos(3 * n);
  FILE *f = fopen(argv[1], "rb");
  if (!f || fread(pos.data(), sizeof(float), 3 * n, f) != 3 * n) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  fclose(f);
  std::vector<float> out(n);
  memset(out.data(), 0, n * sizeof(float));

  Cloud cloud{pos.data(), n};
  long rss_before = status_kb("VmRSS:");
  bool hwm_ok = reset_hwm();
  double best_build = 0, best_query = 0, best_total = -1;
  for (int r = 0; r < repeat; r++) {
    double t0 = now();
    Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    double t1 = now();
    query_all(tree, pos, n, k, out, nullptr);
    double t2 = now();
    if (best_total < 0 || t2 - t0 < best_total) {
      best_total = t2 - t0;
      best_build = t1 - t0;
      best_query = t2 - t1;
    }
  }
  long hwm = status_kb("VmHWM:");
  long long formed = -1;
  if (count) {
    std::vector<float> again(n);
    CountingTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    query_all(tree, pos, n, k, again, &formed);
  }

  f = fopen(argv[4], "wb");
  if (!f || fwrite(out.data(), sizeof(float), n, f) != n || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  printf("{\"threads\": %d, \"build_s\": %.6f, \"query_s\": %.6f, \"total_s\": %.6f, "
         "\"rss_before_kb\": %ld, \"hwm_kb\": %ld, \"hwm_reset\": %s, \"distances\": %lld}\n",
         omp_get_max_threads(), best_build, best_query, best_total, rss_before, hwm,
         hwm_ok ? "true" : "false", formed);
  return 0;
}

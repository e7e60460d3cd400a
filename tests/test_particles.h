// Particle sets and an allocation seam for the smoothing-length stage tests.
#ifndef VANTORIX_TEST_PARTICLES_H
#define VANTORIX_TEST_PARTICLES_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "allvars.h"
#include "switches.h"

// A few dense Gaussian clumps in a sparse uniform background of side `box`.
// `dup_every` > 0 makes every such particle an exact copy of the one before.
inline std::vector<float> ClusteredPositions(int n, unsigned seed, float box = 1.0f, int dup_every = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(0.0f, box);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const int nclump = 4;
  float cx[nclump][3], sig[nclump];
  for (int c = 0; c < nclump; c++) {
    for (int j = 0; j < 3; j++) cx[c][j] = uni(rng);
    sig[c] = box * (0.005f + 0.02f * c);
  }
  std::vector<float> pos(3 * (size_t)n);
  for (int i = 0; i < n; i++) {
    if (dup_every > 0 && i > 0 && i % dup_every == 0) {
      memcpy(&pos[3 * i], &pos[3 * (i - 1)], 3 * sizeof(float));
      continue;
    }
    int c = (int)(rng() % 5);  // 4 clumps and the background
    for (int j = 0; j < 3; j++) pos[3 * i + j] = c < nclump ? cx[c][j] + sig[c] * gauss(rng) : uni(rng);
  }
  return pos;
}

inline std::vector<float> UniformPositions(int n, unsigned seed, float box = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(0.0f, box);
  std::vector<float> pos(3 * (size_t)n);
  for (auto &x : pos) x = uni(rng);
  return pos;
}

// Allocation seam: MallocFunc that fails the `FailAt`-th request (counted
// from 1) or every request of at least `FailFrom` bytes.
inline int &FailAt() { static int v = 0; return v; }
inline size_t &FailFrom() { static size_t v = (size_t)-1; return v; }
inline int &AllocCount() { static int v = 0; return v; }
inline void *FailingMalloc(size_t n) {
  if (++AllocCount() == FailAt() || n >= FailFrom()) return nullptr;
  return malloc(n);
}
inline void FailAllocation(int nth, size_t from = (size_t)-1) {
  AllocCount() = 0;
  FailAt() = nth;
  FailFrom() = from;
  MallocFunc = FailingMalloc;
}

// Brute force: the length of the k-th smallest squared distance from
// particle i, with the search's own arithmetic (float differences, double
// sum) and its rounding of the root: sqrtf of the float square where that
// is a normal float (or the square is 0), else the double's root rounded
// once. Distances that are not finite never count. Returns `none` when
// fewer than k particles have a distance.
inline float BruteKth(const std::vector<float> &pos, int i, int k, float none) {
  int n = (int)(pos.size() / 3);
  std::vector<double> r2;
  for (int q = 0; q < n; q++) {
    double dx = (double)(pos[3 * q] - pos[3 * i]);
    double dy = (double)(pos[3 * q + 1] - pos[3 * i + 1]);
    double dz = (double)(pos[3 * q + 2] - pos[3 * i + 2]);
    double d = dx * dx + dy * dy + dz * dz;
    if (d < INFINITY) r2.push_back(d);
  }
  if ((int)r2.size() < k) return none;
  std::nth_element(r2.begin(), r2.begin() + (k - 1), r2.end());
  const double v = r2[k - 1];
  const float f = (float)v;
  return (f >= FLT_MIN && f <= FLT_MAX) || v == 0 ? sqrtf(f) : (float)sqrt(v);
}

#endif

// Whole-array passes of the argument checks: conversion, copies, scans.
#include <cfloat>
#include <cstring>

#include "blocks.h"

using namespace vtxf;

namespace {

// What one pass over a's values found, copying them to dst unless it is NULL.
void scan(const float *a, int64_t n, float *dst, int threads, int64_t out[4]) {
  const int64_t nb = block_count(n);
  std::vector<int64_t> part(static_cast<size_t>(4 * nb));
  for_light_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t bad = 0, neg = 0, first = -1, zero = 0;
    for (int64_t i = lo; i < hi; i++) {
      const float x = a[i];
      if (dst) dst[i] = x;
      bad += !std::isfinite(x);
      if (x < 0) {
        if (first < 0) first = i;
        neg++;
      }
      zero += x == 0;
    }
    int64_t *p = &part[4 * b];
    p[0] = bad, p[1] = neg, p[2] = first, p[3] = zero;
  });
  out[0] = out[1] = out[3] = 0;
  out[2] = -1;
  for (int64_t b = 0; b < nb; b++) {
    out[0] += part[4 * b];
    out[1] += part[4 * b + 1];
    if (out[2] < 0) out[2] = part[4 * b + 2];
    out[3] += part[4 * b + 3];
  }
}

}  // namespace

extern "C" {

int64_t vtxf_block_size(void) { return kBlock; }
int64_t vtxf_blocks(int64_t n) { return block_count(n); }

// The team size this thread's parallel regions take (the library's too: one
// OpenMP runtime serves the process), read and set.
int vtxf_max_threads(void) { return omp_get_max_threads(); }
void vtxf_set_threads(int n) { omp_set_num_threads(n > 0 ? n : 1); }

// float64 to float32 as numpy rounds it; returns how many finite values lie
// beyond the float range (the caller refuses those).
int64_t vtxf_f64_to_f32(const double *src, int64_t n, float *dst, int threads) {
  std::vector<int64_t> beyond(static_cast<size_t>(block_count(n)));
  for_light_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t k = 0;
    for (int64_t i = lo; i < hi; i++) {
      const double x = src[i];
      k += std::isfinite(x) && std::fabs(x) > FLT_MAX;
      dst[i] = static_cast<float>(x);
    }
    beyond[b] = k;
  });
  int64_t total = 0;
  for (int64_t k : beyond) total += k;
  return total;
}

void vtxf_copy_f32(const float *src, int64_t n, float *dst, int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    std::memcpy(dst + lo, src + lo, static_cast<size_t>(hi - lo) * sizeof(float));
  });
}

void vtxf_fill_f32(float *dst, int64_t n, float value, int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) dst[i] = value;
  });
}

// dst[j] = src[index[j]] for rows of `width` floats.
void vtxf_gather_f32(const float *src, const int64_t *index, int64_t k, int width, float *dst,
                     int threads) {
  for_light_blocks(k, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t j = lo; j < hi; j++) {
      for (int c = 0; c < width; c++) dst[j * width + c] = src[index[j] * width + c];
    }
  });
}


// out: non-finite values, negative values, the first negative index (-1:
// none), zeros. -0.0 counts as zero, not negative, as in numpy.
void vtxf_scan_values(const float *a, int64_t n, int threads, int64_t out[4]) {
  scan(a, n, nullptr, threads, out);
}

// vtxf_scan_values while copying src to dst.
void vtxf_copy_scan(const float *src, int64_t n, float *dst, int threads, int64_t out[4]) {
  scan(src, n, dst, threads, out);
}

// Non-finite coordinates, and the smallest and largest coordinate per axis
// (over finite positions; meaningful when there is no other kind).
int64_t vtxf_scan_positions(const float *p, int64_t n, int threads, float lo[3], float hi[3]) {
  const int64_t nb = block_count(n);
  std::vector<float> part(static_cast<size_t>(6 * nb));
  std::vector<int64_t> bad(static_cast<size_t>(nb));
  for_light_blocks(n, threads, [&](int64_t b, int64_t first, int64_t end) {
    float l[3] = {INFINITY, INFINITY, INFINITY}, h[3] = {-INFINITY, -INFINITY, -INFINITY};
    int64_t k = 0;
    for (int64_t i = first; i < end; i++) {
      for (int a = 0; a < 3; a++) {
        const float x = p[3 * i + a];
        k += !std::isfinite(x);
        l[a] = x < l[a] ? x : l[a];
        h[a] = x > h[a] ? x : h[a];
      }
    }
    for (int a = 0; a < 3; a++) part[6 * b + a] = l[a], part[6 * b + 3 + a] = h[a];
    bad[b] = k;
  });
  int64_t total = 0;
  for (int a = 0; a < 3; a++) lo[a] = INFINITY, hi[a] = -INFINITY;
  for (int64_t b = 0; b < nb; b++) {
    total += bad[b];
    for (int a = 0; a < 3; a++) {
      lo[a] = part[6 * b + a] < lo[a] ? part[6 * b + a] : lo[a];
      hi[a] = part[6 * b + 3 + a] > hi[a] ? part[6 * b + 3 + a] : hi[a];
    }
  }
  return total;
}

// np.minimum(h, cap, out=h, where=where); where NULL: everywhere.
void vtxf_cap_lengths(float *h, int64_t n, float cap, const uint8_t *where, int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      if (!where || where[i]) h[i] = np_min(h[i], cap);
    }
  });
}

void vtxf_zero_mask(const float *a, int64_t n, uint8_t *mask, int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) mask[i] = a[i] == 0;
  });
}

// The largest value, at least 0 (numpy's max(initial=0); NaN wins).
float vtxf_max_f32(const float *a, int64_t n, int threads) {
  const int64_t nb = block_count(n);
  std::vector<float> part(static_cast<size_t>(nb));
  for_light_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    float m = 0.0f;
    for (int64_t i = lo; i < hi; i++) m = np_max(m, a[i]);
    part[b] = m;
  });
  float m = 0.0f;
  for (float x : part) m = np_max(m, x);
  return m;
}

}  // extern "C"

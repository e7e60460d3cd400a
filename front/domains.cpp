// Per-particle passes of the MPI domains: curve keys over the global box, and
// which positions lie in any of a set of boxes (the ghosts a rank sends, the
// neighbours a search round takes), and which found balls lie in their regions.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <parallel/algorithm>
#include <utility>
#include <vector>

#include "blocks.h"

using namespace vtxf;

namespace {

// The curve key of one float32 position in the cube from lo with side length.
struct CurveKey {
  const double *lo;
  double length;
  const int64_t *digit;
  const int16_t *state;
  int bits;
  double scale = length == 0 ? 0.0 : (1.0 / length) * 1023.0;

  int64_t operator()(const float *q) const {
    int64_t c[3];
    for (int k = 0; k < 3; k++) {
      double v = (static_cast<double>(q[k]) - lo[k]) * scale;
      if (!(v > 0)) v = 0.0;  // NaN too
      if (v >= 1023.0) v = 1023.0;
      c[k] = length == 0 ? 0 : static_cast<int64_t>(v);
    }
    int64_t key = 0, s = 0;
    for (int level = bits - 1; level >= 0; level--) {
      const int64_t e = s * 8 + (((c[0] >> level) & 1) << 2 | ((c[1] >> level) & 1) << 1 |
                                 ((c[2] >> level) & 1));
      key = key * 8 + digit[e];
      s = state[e];
    }
    return key;
  }
};

// (key, row) pairs sorted by the team: rows in key order, ties by row.
template <class K>
void argsort_rows(const K *key, int64_t n, int64_t *order, int threads) {
  std::vector<std::pair<K, int64_t>> kv(static_cast<size_t>(n));
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t i = a; i < b; i++) kv[i] = {key[i], i};
  });
  __gnu_parallel::sort(kv.begin(), kv.end(),
                       __gnu_parallel::multiway_mergesort_tag(team(threads, n)));
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t i = a; i < b; i++) order[i] = kv[i].second;
  });
}

// Stable argsort of keys below 2^bits by least significant digit first, keys
// held as K beside their rows as R. Each pass, thread t counts the digits of
// its stretch of rows; the rows then go, stretch by stretch in thread order,
// to their digit's places, so equal digits keep the order of the pass before:
// the result is the same whatever the team. A key travels with its row as one
// record, so that a pass scatters one stream rather than two.
template <class K, class R, class In>
void radix_argsort(const In *key, int64_t n, int bits, int64_t *order, int threads) {
  constexpr int kMostDigit = 11;
  const int passes = bits <= 0 ? 0 : (bits + kMostDigit - 1) / kMostDigit;
  if (passes == 0) {
    for_light_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
      for (int64_t i = a; i < b; i++) order[i] = i;
    });
    return;
  }
  const int digit = (bits + passes - 1) / passes;  // even digits: 30 bits in 3 of 10
  const int64_t buckets = int64_t(1) << digit;
  const K mask = static_cast<K>(buckets - 1);
  struct Record {
    K key;
    R row;
  };
  // Scratch left unset (every record is written before it is read): a zero
  // fill would be one thread's pass over all of it before the team starts.
  std::unique_ptr<Record[]> records[2] = {
      std::unique_ptr<Record[]>(passes > 1 ? new Record[n] : nullptr),
      std::unique_ptr<Record[]>(passes > 2 ? new Record[n] : nullptr)};
  const int most = team(threads, n);
  // Each thread's counts a cache line or more from the next thread's: a few
  // buckets would otherwise share one line among the team.
  const int64_t stride = (buckets + 15) / 8 * 8;
  std::vector<int64_t> count(static_cast<size_t>(most) * stride);
#pragma omp parallel num_threads(most)
  {
    const int t = omp_get_thread_num(), m = omp_get_num_threads();
    const int64_t a = n * t / m, b = n * (t + 1) / m;
    int64_t *c = count.data() + static_cast<int64_t>(t) * stride;
    for (int pass = 0; pass < passes; pass++) {
      const int shift = pass * digit;
      const Record *in = pass == 0 ? nullptr : records[(pass - 1) % 2].get();
      Record *out = pass + 1 < passes ? records[pass % 2].get() : nullptr;
      auto key_of = [&](int64_t i) -> K { return in ? in[i].key : static_cast<K>(key[i]); };
      std::fill(c, c + buckets, 0);
      for (int64_t i = a; i < b; i++) c[(key_of(i) >> shift) & mask]++;
#pragma omp barrier
#pragma omp single
      {
        int64_t sum = 0;
        for (int64_t d = 0; d < buckets; d++)
          for (int u = 0; u < m; u++) {
            const int64_t v = count[static_cast<size_t>(u) * stride + d];
            count[static_cast<size_t>(u) * stride + d] = sum;
            sum += v;
          }
      }  // the single's barrier: every offset is ready
      for (int64_t i = a; i < b; i++) {
        const K k = key_of(i);
        const int64_t at = c[(k >> shift) & mask]++;
        const R row = in ? in[i].row : static_cast<R>(i);
        if (out)
          out[at] = Record{k, row};
        else
          order[at] = static_cast<int64_t>(row);
      }
#pragma omp barrier
    }
  }
}

// radix_argsort with rows held in 32 bits where they fit.
template <class K, class In>
void radix_argsort_rows(const In *key, int64_t n, int bits, int64_t *order, int threads) {
  if (n <= int64_t(UINT32_MAX))
    radix_argsort<K, uint32_t>(key, n, bits, order, threads);
  else
    radix_argsort<K, int64_t>(key, n, bits, order, threads);
}

// Row idx[j] of src to row j of out (a gather), or with kScatter row j of
// src to row idx[j] of out, rows of T; `rows` rows in the indexed array. An
// index outside it moves nothing and makes the result false (checked as the
// rows move: no pass of its own).
template <bool kScatter, class T>
bool move_as(const void *src, int64_t rows, const int64_t *idx, int64_t n, void *out,
             int threads) {
  const T *s = static_cast<const T *>(src);
  T *o = static_cast<T *>(out);
  std::atomic<bool> bad{false};
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    bool off = false;
    for (int64_t j = a; j < b; j++) {
      const int64_t i = idx[j];
      if (static_cast<uint64_t>(i) >= static_cast<uint64_t>(rows)) {
        off = true;
        continue;
      }
      if (kScatter)
        o[i] = s[j];
      else
        o[j] = s[i];
    }
    if (off) bad.store(true, std::memory_order_relaxed);
  });
  return !bad.load();
}

struct Row12 {
  uint32_t w[3];
};

// move_as for rows of `size` bytes: as whole words where their size allows,
// else byte by byte.
template <bool kScatter>
bool move_rows(const void *src, int64_t size, int64_t rows, const int64_t *idx, int64_t n,
               void *out, int threads) {
  switch (size) {
    case 1: return move_as<kScatter, uint8_t>(src, rows, idx, n, out, threads);
    case 2: return move_as<kScatter, uint16_t>(src, rows, idx, n, out, threads);
    case 4: return move_as<kScatter, uint32_t>(src, rows, idx, n, out, threads);
    case 8: return move_as<kScatter, uint64_t>(src, rows, idx, n, out, threads);
    case 12: return move_as<kScatter, Row12>(src, rows, idx, n, out, threads);
    default: break;
  }
  const char *s = static_cast<const char *>(src);
  char *o = static_cast<char *>(out);
  std::atomic<bool> bad{false};
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    bool off = false;
    for (int64_t j = a; j < b; j++) {
      if (static_cast<uint64_t>(idx[j]) >= static_cast<uint64_t>(rows)) {
        off = true;
        continue;
      }
      const int64_t from = kScatter ? j : idx[j], to = kScatter ? idx[j] : j;
      memcpy(o + to * size, s + from * size, static_cast<size_t>(size));
    }
    if (off) bad.store(true, std::memory_order_relaxed);
  });
  return !bad.load();
}

}  // namespace

extern "C" {

// Keys along the curve of float32 positions in the cube from lo with side
// `length`, `bits` levels: cells clamped and truncated as the library does,
// then one table lookup a level (digit, next state; state * 8 + octant).
void vtxf_curve_keys(const float *p, int64_t n, const double lo[3], double length,
                     const int64_t *digit, const int16_t *state, int bits, int64_t *out,
                     int threads) {
  const CurveKey key{lo, length, digit, state, bits};
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t i = a; i < b; i++) out[i] = key(p + 3 * i);
  });
}

// order: the rows of positions sorted by curve key, equal keys by row (a
// stable argsort of vtxf_curve_keys), the keys held in 32 bits in between.
void vtxf_curve_order(const float *p, int64_t n, const double lo[3], double length,
                      const int64_t *digit, const int16_t *state, int bits, int64_t *order,
                      int threads) {
  const CurveKey key{lo, length, digit, state, bits};
  std::unique_ptr<uint32_t[]> keys(new uint32_t[n > 0 ? n : 1]);
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t i = a; i < b; i++) keys[i] = static_cast<uint32_t>(key(p + 3 * i));
  });
  radix_argsort_rows<uint32_t>(keys.get(), n, 3 * bits, order, threads);
}

// The domain of each position: dest[i] counts the splitters at or below its
// place in the domain order, (curve key << index_bits) | (first + i), as a
// sorted search from the right finds it; counts[r] (nsplit + 1) the positions
// that go to domain r. Returns 1 when dest never decreases (rows already
// grouped by domain), else 0.
int vtxf_domain_of(const float *p, int64_t n, const double lo[3], double length,
                   const int64_t *digit, const int16_t *state, int bits, int index_bits,
                   int64_t first, const uint64_t *splitters, int nsplit, int32_t *dest,
                   int64_t *counts, int threads) {
  const CurveKey key{lo, length, digit, state, bits};
  const int64_t nb = block_count(n), domains = int64_t(nsplit) + 1;
  std::vector<int64_t> per_block(static_cast<size_t>(nb * domains));
  std::vector<uint8_t> rising(static_cast<size_t>(nb));
  for_blocks(n, threads, [&](int64_t blk, int64_t a, int64_t b) {
    // Counted apart from the other blocks' rows (neighbours in one cache line),
    // then stored once.
    std::vector<int64_t> c(static_cast<size_t>(domains));
    uint8_t up = 1;
    int32_t last = 0;
    for (int64_t i = a; i < b; i++) {
      const uint64_t order = static_cast<uint64_t>(key(p + 3 * i)) << index_bits |
                             static_cast<uint64_t>(first + i);
      const int32_t d = static_cast<int32_t>(std::upper_bound(splitters, splitters + nsplit,
                                                              order) - splitters);
      dest[i] = d;
      c[d]++;
      up &= i == a || last <= d;
      last = d;
    }
    std::copy(c.begin(), c.end(), per_block.begin() + blk * domains);
    rising[blk] = up;
  });
  std::fill(counts, counts + domains, 0);
  int grouped = 1;
  for (int64_t blk = 0; blk < nb; blk++) {
    for (int64_t d = 0; d < domains; d++) counts[d] += per_block[blk * domains + d];
    grouped &= rising[blk] && (blk == 0 || dest[blk * kBlock - 1] <= dest[blk * kBlock]);
  }
  return grouped;
}

// hit[i] = 1 where position i lies in any of the boxes lo[j]..hi[j] (closed,
// compared in double), else 0. Runs of kRun positions are tested only against
// the boxes that meet the run's own bounding box (a box holding a position
// meets it), so many boxes cost little where positions follow the curve.
void vtxf_in_boxes(const float *p, int64_t n, const double *lo, const double *hi, int nbox,
                   uint8_t *hit, int threads) {
  constexpr int64_t kRun = 256;
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    std::vector<int> near;
    near.reserve(static_cast<size_t>(nbox));
    for (int64_t r0 = a; r0 < b; r0 += kRun) {
      const int64_t r1 = r0 + kRun < b ? r0 + kRun : b;
      double bl[3] = {INFINITY, INFINITY, INFINITY}, bh[3] = {-INFINITY, -INFINITY, -INFINITY};
      for (int64_t i = r0; i < r1; i++)
        for (int k = 0; k < 3; k++) {
          const double x = p[3 * i + k];  // NaN passes neither test
          if (x < bl[k]) bl[k] = x;
          if (x > bh[k]) bh[k] = x;
        }
      near.clear();
      for (int j = 0; j < nbox; j++) {
        const double *l = lo + 3 * j, *h = hi + 3 * j;
        if (l[0] <= bh[0] && h[0] >= bl[0] && l[1] <= bh[1] && h[1] >= bl[1] && l[2] <= bh[2] &&
            h[2] >= bl[2])
          near.push_back(j);
      }
      for (int64_t i = r0; i < r1; i++) {
        const double x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
        uint8_t in = 0;
        for (size_t m = 0; m < near.size() && !in; m++) {
          const double *l = lo + 3 * near[m], *h = hi + 3 * near[m];
          in = x >= l[0] && x <= h[0] && y >= l[1] && y <= h[1] && z >= l[2] && z <= h[2];
        }
        hit[i] = in;
      }
    }
  });
}

// inside[j] = 1 where the ball of radius c[j] * slack + 1e-30 about position
// idx[j] lies in the closed box lo[r]..hi[r] of its region r = region[j], in
// double.
void vtxf_balls_inside(const float *p, const int64_t *idx, const float *c, int64_t n,
                       double slack, const int64_t *region, const double *lo, const double *hi,
                       uint8_t *inside, int threads) {
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t j = a; j < b; j++) {
      const float *q = p + 3 * idx[j];
      const double *l = lo + 3 * region[j], *h = hi + 3 * region[j];
      const double r = static_cast<double>(c[j]) * slack + 1e-30;
      uint8_t in = 1;
      for (int k = 0; k < 3; k++) {
        const double x = q[k];
        in &= (x - r >= l[k]) & (x + r <= h[k]);
      }
      inside[j] = in;
    }
  });
}

// order: the rows of the keys in ascending order, equal keys by row (a stable
// argsort), sorted by the team.
void vtxf_argsort_i64(const int64_t *key, int64_t n, int64_t *order, int threads) {
  argsort_rows(key, n, order, threads);
}

void vtxf_argsort_u64(const uint64_t *key, int64_t n, int64_t *order, int threads) {
  argsort_rows(key, n, order, threads);
}

// The same order for keys in 0..2^bits - 1 (bits <= 62), by radix passes;
// keys of `width` bytes (2 unsigned, 4 or 8 signed).
void vtxf_argsort_bits(const void *key, int width, int64_t n, int bits, int64_t *order,
                       int threads) {
  auto sort = [&](auto *k) {
    if (bits <= 32)
      radix_argsort_rows<uint32_t>(k, n, bits, order, threads);
    else
      radix_argsort_rows<uint64_t>(k, n, bits, order, threads);
  };
  if (width == 2)
    sort(static_cast<const uint16_t *>(key));
  else if (width == 4)
    sort(static_cast<const int32_t *>(key));
  else
    sort(static_cast<const int64_t *>(key));
}

// out row j = src row idx[j], rows of `size` bytes, src of `rows` rows.
// Returns 0, or -1 where an index lies outside src (those rows left unset).
int vtxf_gather_rows(const void *src, int64_t size, int64_t rows, const int64_t *idx, int64_t n,
                     void *out, int threads) {
  return move_rows<false>(src, size, rows, idx, n, out, threads) ? 0 : -1;
}

// out row idx[j] = src row j, rows of `size` bytes, out of `rows` rows.
// Returns 0, or -1 where an index lies outside out (those rows not written).
int vtxf_scatter_rows(const void *src, int64_t size, int64_t rows, const int64_t *idx, int64_t n,
                      void *out, int threads) {
  return move_rows<true>(src, size, rows, idx, n, out, threads) ? 0 : -1;
}

// out = src, `bytes` of them, by the team as a light pass over rows of kUnit
// bytes (a block copies 512 KB).
void vtxf_copy_bytes(const void *src, int64_t bytes, void *out, int threads) {
  constexpr int64_t kUnit = 16;
  const char *s = static_cast<const char *>(src);
  char *o = static_cast<char *>(out);
  for_light_blocks((bytes + kUnit - 1) / kUnit, threads, [&](int64_t, int64_t a, int64_t b) {
    const int64_t at = a * kUnit, end = std::min(b * kUnit, bytes);
    memcpy(o + at, s + at, static_cast<size_t>(end - at));
  });
}

}  // extern "C"

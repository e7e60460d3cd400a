// Shared by the front end's passes: fixed blocks of particles, the numpy
// forms of the few operations whose rounding or NaN rule matters, and the
// two-call selection of particles into categories.
#ifndef VANTORIX_FRONT_BLOCKS_H
#define VANTORIX_FRONT_BLOCKS_H

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "vantorix_front.h"

namespace vtxf {

// Work is split in blocks of this many particles whatever the team, so that
// sums and selections come out the same at any thread count.
constexpr int64_t kBlock = 1 << 15;

inline int64_t block_count(int64_t n) { return n > 0 ? (n + kBlock - 1) / kBlock : 0; }

// One block's worth is not worth waking the team for. A pass that moves
// little more than memory takes, unless the caller names a team, a thread
// per `share` particles at most (0 for no bound: heavier passes): past
// eight members a scan of a million particles gains nothing (0.4-0.5 ms at
// 8 and at 13 on a busy machine, 0.8 at 4).
constexpr int64_t kLightShare = int64_t(1) << 17;

// Unless the caller names a team, a pass leaves about a sixth of the cores
// (two of 15) to whatever else runs: a pass of a millisecond on every core
// waits a scheduler time slice (6-16 ms measured) for any member that
// another process holds off its core, while a sixth fewer members cost such
// a pass a fraction of a millisecond.
inline int machine_team() {
  static const int most = [] {
    const int procs = omp_get_num_procs();
    return procs - procs / 6 > 0 ? procs - procs / 6 : 1;
  }();
  const int all = omp_get_max_threads();
  return all < most ? all : most;
}

inline int team(int threads, int64_t n, int64_t share = 0) {
  if (n <= kBlock) return 1;
  if (threads > 0) return threads;
  const int all = machine_team();
  if (share <= 0) return all;
  const int64_t most = 1 + n / share;
  return all < most ? all : static_cast<int>(most);
}

// f(block, first, end) for every block, blocks shared among the team.
template <class F>
void for_blocks(int64_t n, int threads, F &&f, int64_t share = 0) {
  const int64_t nb = block_count(n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team(threads, n, share))
  for (int64_t b = 0; b < nb; b++) {
    const int64_t lo = b * kBlock;
    f(b, lo, lo + kBlock < n ? lo + kBlock : n);
  }
}

// A memory-bound pass: for_blocks with the team bounded by kLightShare.
template <class F>
void for_light_blocks(int64_t n, int threads, F &&f) {
  for_blocks(n, threads, static_cast<F &&>(f), kLightShare);
}

// One of two values by a mask of the bits, not a branch: comparisons of
// particles in no particular order are too irregular to predict.
template <class T>
inline T select_bits(bool first, T a, T b) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  U ua, ub;
  std::memcpy(&ua, &a, sizeof a);
  std::memcpy(&ub, &b, sizeof b);
  const U pick = U(0) - static_cast<U>(first);
  const U r = (ua & pick) | (ub & ~pick);
  T out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// numpy's maximum and minimum: the first operand unless the second is
// strictly beyond it; NaN in either gives NaN.
template <class T>
inline T np_max(T a, T b) { return select_bits((a >= b) | (a != a), a, b); }
template <class T>
inline T np_min(T a, T b) { return select_bits((a <= b) | (a != a), a, b); }

// The float32 value not below x (beyond the float range: infinity).
inline float round_up_f32(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, INFINITY);
  return f;
}

// numpy's remainder: fmod moved to the sign of the divisor, zero signed as it.
inline double np_mod(double a, double b) {
  double mod = std::fmod(a, b);
  if (b == 0) return mod;
  if (mod != 0) {
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

// Depth along the viewing direction as Camera.depth forms it: the offset
// from the camera in float, the dot product in double, x and y added first.
inline double dot3(double r0, double r1, double r2, const double *e) {
  return (r0 * e[0] + r1 * e[1]) + r2 * e[2];
}

struct Offset {
  double r[3];
};
inline Offset offset(const float *q, const vtxf_frame &f) {
  return {{static_cast<double>(q[0] - f.position[0]), static_cast<double>(q[1] - f.position[1]),
           static_cast<double>(q[2] - f.position[2])}};
}
inline double depth_of(const Offset &o, const vtxf_frame &f) {
  return dot3(o.r[0], o.r[1], o.r[2], f.direction);
}

// Image-plane coordinates as Camera.project gives them: world coordinates
// along the image axes (orthographic), or the offset from the camera along
// them over the depth (perspective).
inline void project_one(const float *q, const vtxf_frame &f, double &zeta, double &u, double &v) {
  const Offset o = offset(q, f);
  zeta = depth_of(o, f);
  if (f.perspective) {
    u = dot3(o.r[0], o.r[1], o.r[2], f.x_axis) / zeta;
    v = dot3(o.r[0], o.r[1], o.r[2], f.y_axis) / zeta;
  } else {
    const double x = q[0], y = q[1], z = q[2];
    u = dot3(x, y, z, f.x_axis);
    v = dot3(x, y, z, f.y_axis);
  }
}

// Counts of a selection: one pass calls pred(i, false) for every particle,
// which returns the categories it falls in as bits; counts[block][category]
// holds how many. Returns the total.
// With `keep` (ncat <= 32), each particle's bits are kept there for the
// second pass, which then need not test the particles again.
template <class Pred>
int64_t select_count(int64_t n, int ncat, int threads, int64_t *counts, Pred &&pred,
                     uint32_t *keep = nullptr) {
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t *c = counts + b * ncat;
    for (int k = 0; k < ncat; k++) c[k] = 0;
    for (int64_t i = lo; i < hi; i++) {
      const uint64_t bits = pred(i, false);
      if (keep) keep[i] = static_cast<uint32_t>(bits);
      for (uint64_t m = bits; m; m &= m - 1) c[__builtin_ctzll(m)]++;
    }
  });
  int64_t total = 0;
  const int64_t cells = block_count(n) * ncat;
  for (int64_t k = 0; k < cells; k++) total += counts[k];
  return total;
}

// Where each block's slots of each category start: category by category,
// blocks in order within each.
inline std::vector<int64_t> slot_starts(int64_t n, int ncat, const int64_t *counts) {
  const int64_t nb = block_count(n);
  std::vector<int64_t> start(static_cast<size_t>(nb * ncat));
  int64_t at = 0;
  for (int k = 0; k < ncat; k++) {
    for (int64_t b = 0; b < nb; b++) {
      start[b * ncat + k] = at;
      at += counts[b * ncat + k];
    }
  }
  return start;
}

// One block's slots in a fill (at most 64 categories): put() emits a
// particle's categories into the next ones; finish() marks `bad` where the
// block found other counts than the first pass.
struct BlockSlots {
  int64_t cur[64], end[64];
  int ncat;
  bool changed = false;

  BlockSlots(const std::vector<int64_t> &start, const int64_t *counts, int64_t b, int ncat_)
      : ncat(ncat_) {
    for (int k = 0; k < ncat; k++) {
      cur[k] = start[b * ncat + k];
      end[k] = cur[k] + counts[b * ncat + k];
    }
  }
  bool empty() const {
    for (int k = 0; k < ncat; k++)
      if (end[k] > cur[k]) return false;
    return true;
  }
  template <class Emit>
  void put(int64_t i, uint64_t bits, Emit &emit) {
    for (uint64_t m = bits; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      if (cur[k] < end[k]) emit(i, k, cur[k]++);
      else changed = true;
    }
  }
  void finish(int &bad) {
    for (int k = 0; k < ncat; k++) changed = changed || cur[k] != end[k];
    if (changed) {
#pragma omp atomic write
      bad = 1;
    }
  }
};

// The second pass: pred(i, true) again (or the bits `kept` by the first),
// and emit(i, category, slot) for each category, slots numbered category by category, particles in order within
// each. Returns -1 if a block found other counts than the first pass.
template <class Pred, class Emit>
int select_fill(int64_t n, int ncat, int threads, const int64_t *counts, Pred &&pred,
                Emit &&emit, const uint32_t *kept = nullptr) {
  const std::vector<int64_t> start = slot_starts(n, ncat, counts);
  int bad = 0;
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    BlockSlots slots(start, counts, b, ncat);
    for (int64_t i = lo; i < hi; i++) slots.put(i, kept ? kept[i] : pred(i, true), emit);
    slots.finish(bad);
  });
  return bad ? -1 : 0;
}

}  // namespace vtxf

#endif

// Per-particle passes of the MPI domains: curve keys over the global box, and
// which positions lie in any of a set of boxes (the ghosts a rank sends, the
// neighbours a search round takes), and which found balls lie in their regions.
#include "blocks.h"

using namespace vtxf;

extern "C" {

// Keys along the curve of float32 positions in the cube from lo with side
// `length`, `bits` levels: cells clamped and truncated as the library does,
// then one table lookup a level (digit, next state; state * 8 + octant).
void vtxf_curve_keys(const float *p, int64_t n, const double lo[3], double length,
                     const int64_t *digit, const int16_t *state, int bits, int64_t *out,
                     int threads) {
  const double scale = length == 0 ? 0.0 : (1.0 / length) * 1023.0;
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t i = a; i < b; i++) {
      int64_t c[3];
      for (int k = 0; k < 3; k++) {
        double v = (static_cast<double>(p[3 * i + k]) - lo[k]) * scale;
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
      out[i] = key;
    }
  });
}

// hit[i] = 1 where position i lies in any of the boxes lo[j]..hi[j] (closed,
// compared in double), else 0.
void vtxf_in_boxes(const float *p, int64_t n, const double *lo, const double *hi, int nbox,
                   uint8_t *hit, int threads) {
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t i = a; i < b; i++) {
      const double x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
      uint8_t in = 0;
      for (int j = 0; j < nbox && !in; j++) {
        const double *l = lo + 3 * j, *h = hi + 3 * j;
        in = x >= l[0] && x <= h[0] && y >= l[1] && y <= h[1] && z >= l[2] && z <= h[2];
      }
      hit[i] = in;
    }
  });
}

// inside[j] = 1 where the ball of radius c[j] * slack + 1e-30 about position
// idx[j] lies in the closed box lo[j]..hi[j] (one box a ball), in double.
void vtxf_balls_inside(const float *p, const int64_t *idx, const float *c, int64_t n,
                       double slack, const double *lo, const double *hi, uint8_t *inside,
                       int threads) {
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    for (int64_t j = a; j < b; j++) {
      const float *q = p + 3 * idx[j];
      const double r = static_cast<double>(c[j]) * slack + 1e-30;
      uint8_t in = 1;
      for (int k = 0; k < 3; k++) {
        const double x = q[k];
        in &= (x - r >= lo[3 * j + k]) & (x + r <= hi[3 * j + k]);
      }
      inside[j] = in;
    }
  });
}

}  // extern "C"

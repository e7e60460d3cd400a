// The periodic copies of the particles that a view draws.
#include "blocks.h"

using namespace vtxf;

namespace {

// Bits of the shifts whose copy of particle i the view may draw: its box
// test first (the region the view reaches, moved back by the shift), then
// its centre within the depth range and its footprint, generous by a pixel,
// reaching the image.
struct Copies {
  const float *p, *h;
  const double *L;
  const int64_t *shifts;
  int ns;
  const double *box;
  vtxf_frame f;
  vtxf_view v;

  uint64_t operator()(int64_t i) const {
    uint64_t bits = 0;
    const float *q = p + 3 * i;
    const double hc = np_min(static_cast<double>(h[i]), v.cap);
    for (int k = 0; k < ns; k++) {
      const int64_t *s = shifts + 3 * k;
      bool in = true;
      for (int a = 0; a < 3 && in; a++) {
        const double x = q[a], t = static_cast<double>(s[a]);
        in = x >= box[a] - t * L[a] && x <= box[3 + a] - t * L[a];
      }
      if (!in) continue;
      float c[3];
      for (int a = 0; a < 3; a++) {
        c[a] = static_cast<float>(static_cast<double>(q[a]) + static_cast<double>(s[a]) * L[a]);
      }
      const Offset o = offset(c, f);
      const double zeta = depth_of(o, f);
      double u = dot3(o.r[0], o.r[1], o.r[2], f.x_axis), w = dot3(o.r[0], o.r[1], o.r[2], f.y_axis);
      double r;
      bool ok = true;
      if (f.perspective) {
        const double own = v.pixel * zeta;
        r = (np_max(hc, own) + own) / zeta;
        u /= zeta;
        w /= zeta;
        ok = zeta > 0;
      } else {
        r = np_max(hc, v.pixel) + v.pixel;
      }
      ok = ok && zeta >= v.near - v.pad && zeta <= v.far + v.pad;
      ok = ok && u + r >= v.x0 && u - r <= v.x1 && w + r >= v.y0 && w - r <= v.y1;
      if (ok) {
        bits |= uint64_t(1) << k;
      }
    }
    return bits;
  }
};

}  // namespace

extern "C" {

// Categories: the ns shifts (ns x 3, none zero, at most 63); box: the
// region's (lo[3], hi[3]). kept (n, or NULL; ns <= 32 only) keeps each
// particle's shifts for the fill, which then need not test them again.
int64_t vtxf_copies_count(const float *p, const float *h, int64_t n, const double L[3],
                          const int64_t *shifts, int ns, const double box[6],
                          const vtxf_frame *f, const vtxf_view *v, int64_t *counts,
                          uint32_t *kept, int threads) {
  const Copies sel{p, h, L, shifts, ns, box, *f, *v};
  return select_count(n, ns, threads, counts, [&](int64_t i, bool) { return sel(i); },
                      ns <= 32 ? kept : nullptr);
}

// index: particle of each copy; which: its shift (row of shifts), may be
// NULL; pts (k x 3): its position, may be NULL.
int vtxf_copies_fill(const float *p, const float *h, int64_t n, const double L[3],
                     const int64_t *shifts, int ns, const double box[6], const vtxf_frame *f,
                     const vtxf_view *v, const int64_t *counts, const uint32_t *kept,
                     int64_t *index, int32_t *which, float *pts, int threads) {
  const Copies sel{p, h, L, shifts, ns, box, *f, *v};
  return select_fill(
      n, ns, threads, counts, [&](int64_t i, bool) { return sel(i); },
      [&](int64_t i, int k, int64_t j) {
        index[j] = i;
        if (which) which[j] = k;
        if (pts) {
          const int64_t *s = shifts + 3 * k;
          for (int a = 0; a < 3; a++) {
            pts[3 * j + a] =
                static_cast<float>(static_cast<double>(p[3 * i + a]) + static_cast<double>(s[a]) * L[a]);
          }
        }
      },
      ns <= 32 ? kept : nullptr);
}

}  // extern "C"

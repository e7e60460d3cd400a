// The periodic copies of the particles that a view draws.
#include "marks.h"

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
  // The box test by axis: each distinct shift value t along axis a once per
  // particle, its bounds box - t L as the test of one shift forms them, and
  // the shifts with that value (most particles pass no shift's test).
  int nt[3];
  double tlo[3][64], thi[3][64];
  uint64_t tbits[3][64];
  bool fixed3;

  void prepare() {
    for (int a = 0; a < 3; a++) {
      nt[a] = 0;
      for (int k = 0; k < ns; k++) {
        const int64_t t = shifts[3 * k + a];
        int j = 0;
        while (j < nt[a] && shifts[3 * first_with(a, j) + a] != t) j++;
        if (j == nt[a]) {
          const double td = static_cast<double>(t);
          tlo[a][j] = box[a] - td * L[a];
          thi[a][j] = box[3 + a] - td * L[a];
          tbits[a][j] = 0;
          nt[a]++;
        }
        tbits[a][j] |= uint64_t(1) << k;
      }
    }
    fixed3 = three();
    if (fixed3) pad_to_three();
  }
  // The first shift with the j-th distinct value along axis a.
  int first_with(int a, int j) const { return __builtin_ctzll(tbits[a][j]); }

  // Three values or fewer on every axis (the usual -1, 0, 1) take a fixed
  // count, unused entries passing nobody: no loop to branch on.
  bool three() const { return nt[0] <= 3 && nt[1] <= 3 && nt[2] <= 3; }
  void pad_to_three() {
    for (int a = 0; a < 3; a++) {
      for (int j = nt[a]; j < 3; j++) tlo[a][j] = 1.0, thi[a][j] = 0.0, tbits[a][j] = 0;
    }
  }

  template <int kFixed>
  uint64_t in_box(const float *q) const {
    uint64_t all = ~uint64_t(0);
    for (int a = 0; a < 3; a++) {
      const double x = q[a];
      uint64_t ok = 0;
      const int count = kFixed ? kFixed : nt[a];
      for (int j = 0; j < count; j++) {
        ok |= tbits[a][j] & (uint64_t(0) - static_cast<uint64_t>((x >= tlo[a][j]) & (x <= thi[a][j])));
      }
      all &= ok;
    }
    return all;
  }

  uint64_t operator()(int64_t i) const {
    uint64_t bits = 0;
    const float *q = p + 3 * i;
    const uint64_t in = fixed3 ? in_box<3>(q) : in_box<0>(q);
    if (!in) return 0;
    const double hc = np_min(static_cast<double>(h[i]), v.cap);
    for (uint64_t m = in; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      const int64_t *s = shifts + 3 * k;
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
// region's (lo[3], hi[3]). The count marks the particles with any copy in
// `marks` (a bit a particle, vtxf_block_size() / 64 words a block), which
// the fill tests again: a few hundredths of them.
int64_t vtxf_copies_count(const float *p, const float *h, int64_t n, const double L[3],
                          const int64_t *shifts, int ns, const double box[6],
                          const vtxf_frame *f, const vtxf_view *v, int64_t *counts,
                          uint64_t *marks, int threads) {
  Copies sel{p, h, L, shifts, ns, box, *f, *v, {}, {}, {}, {}, false};
  sel.prepare();
  return marked_count(n, ns, threads, counts, marks, [&](int64_t i) { return sel(i); });
}

// index: particle of each copy; which: its shift (row of shifts), may be
// NULL; pts (k x 3): its position, may be NULL; head (n x 3, or NULL): the
// particles copied there in the same pass (the image's array holds them
// followed by their copies).
int vtxf_copies_fill(const float *p, const float *h, int64_t n, const double L[3],
                     const int64_t *shifts, int ns, const double box[6], const vtxf_frame *f,
                     const vtxf_view *v, const int64_t *counts, const uint64_t *marks,
                     int64_t *index, int32_t *which, float *pts, float *head, int threads) {
  Copies sel{p, h, L, shifts, ns, box, *f, *v, {}, {}, {}, {}, false};
  sel.prepare();
  return marked_fill(
      n, ns, threads, counts, marks, [&](int64_t i) { return sel(i); },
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
      [&](int64_t lo, int64_t hi) {
        if (head) std::memcpy(head + 3 * lo, p + 3 * lo, static_cast<size_t>(3 * (hi - lo)) * sizeof(float));
      });
}

}  // extern "C"

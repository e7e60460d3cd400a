// What an image draws, in one pass over its particles: the lengths after the
// sub-pixel floor, and how many particles reach the image with how much
// kernel work.
#include "blocks.h"

using namespace vtxf;

namespace {

// Width of a particle's own pixel at depth zeta: 2 tan(fov/2) zeta / nx in
// perspective (0 behind the camera), the image's pixel otherwise.
inline double own_pixel(const vtxf_frame &f, const vtxf_image &m, double zeta) {
  if (!f.perspective) return m.pixel;
  return zeta > 0 ? m.tan2 * zeta / m.nx : 0.0;
}

// Whether a particle at depth zeta with length h reaches the image (in the
// depth range, its footprint inside the library's pixel index range), and
// then its kernel evaluations, (2 h / own pixel + 1)^2.
inline bool reaches(const float *q, const Offset &o, double zeta, double own, float h,
                    const vtxf_frame &f, const vtxf_image &m, double &work) {
  if (!(zeta >= m.near && zeta <= m.far && own > 0)) return false;
  const double hp = np_min(np_max(static_cast<double>(h), m.hmin_scale * own), m.cap) / own;
  double u, v;
  if (f.perspective) {
    u = dot3(o.r[0], o.r[1], o.r[2], f.x_axis) / zeta;
    v = dot3(o.r[0], o.r[1], o.r[2], f.y_axis) / zeta;
  } else {
    const double x = q[0], y = q[1], z = q[2];
    u = dot3(x, y, z, f.x_axis);
    v = dot3(x, y, z, f.y_axis);
  }
  const double px = (u - m.x0) / m.pixel, py = (v - m.y0) / m.pixel;
  if (!(px + hp >= 0 && px - hp <= m.nx && py + hp >= 0 && py - hp <= m.ny)) return false;
  if (!(np_max(std::fabs(px) + hp, std::fabs(py) + hp) <= m.reach)) return false;
  const double w = 2 * hp + 1;
  work = w * w;
  return true;
}

}  // namespace

extern "C" {

// With r, each length raised first: out = max(h, r->floor) orthographic, or
// in perspective max(h, the float32 value not below r->factor times the own
// pixel); res[0] the largest length out holds, at least 0. out may be h.
// Then the particles that reach the image with the lengths drawn (out, or h
// without r), capped at im->cap: their count is returned, their work summed
// in res[1].
int64_t vtxf_draw_pass(const float *p, const float *h, int64_t n, const vtxf_frame *f,
                       const vtxf_raise *r, const vtxf_image *im, float *out, double res[2],
                       int threads) {
  const int64_t nb = block_count(n);
  std::vector<int64_t> count(static_cast<size_t>(nb));
  std::vector<double> sum(static_cast<size_t>(nb));
  std::vector<float> top(static_cast<size_t>(nb));
  const vtxf_image m = *im;
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t c = 0;
    double s = 0.0;
    float t = 0.0f;
    for (int64_t i = lo; i < hi; i++) {
      const float *q = p + 3 * i;
      const Offset o = offset(q, *f);
      const double zeta = depth_of(o, *f);
      const double own = own_pixel(*f, m, zeta);
      float used = h[i];
      if (r) {
        const float least = f->perspective ? round_up_f32(r->factor * own) : r->floor;
        used = np_max(used, least);
        out[i] = used;
        t = np_max(t, used);
      }
      double w;
      if (reaches(q, o, zeta, own, used, *f, m, w)) c++, s += w;
    }
    count[b] = c;
    sum[b] = s;
    top[b] = t;
  });
  int64_t c = 0;
  double s = 0.0;
  float t = 0.0f;
  for (int64_t b = 0; b < nb; b++) c += count[b], s += sum[b], t = np_max(t, top[b]);
  res[0] = t;
  res[1] = s;
  return c;
}

}  // extern "C"

// What an image draws: the lengths after the sub-pixel floor, and how many
// particles reach the image with how much kernel work.
#include "blocks.h"

using namespace vtxf;

namespace {

// Width of a particle's own pixel at depth zeta: 2 tan(fov/2) zeta / nx in
// perspective (0 behind the camera), the image's pixel otherwise.
inline double own_pixel(double zeta, double tan2, double nx) {
  return zeta > 0 ? tan2 * zeta / nx : 0.0;
}

}  // namespace

extern "C" {

// out = max(h, floor) with the floor `floor` (orthographic: one value), or
// in perspective the float32 value not below factor times the own pixel.
// Returns the largest length written, at least 0. out may be h.
double vtxf_drawn_lengths(const float *p, const float *h, int64_t n, const vtxf_frame *f,
                          float floor, double tan2, double nx, double factor, float *out,
                          int threads) {
  const int64_t nb = block_count(n);
  std::vector<float> top(static_cast<size_t>(nb));
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    float t = 0.0f;
    for (int64_t i = lo; i < hi; i++) {
      float least = floor;
      if (f->perspective) {
        const double zeta = depth_of(offset(p + 3 * i, *f), *f);
        least = round_up_f32(factor * own_pixel(zeta, tan2, nx));
      }
      out[i] = np_max(h[i], least);
      t = np_max(t, out[i]);
    }
    top[b] = t;
  });
  float t = 0.0f;
  for (float x : top) t = np_max(t, x);
  return t;
}

// Particles in the depth range whose footprint reaches the image (the
// library skips footprints reaching beyond its pixel index range), and in
// *work the kernel evaluations they make, (2 h / pixel + 1)^2 each.
int64_t vtxf_footprints(const float *p, const float *h, int64_t n, const vtxf_frame *f,
                        const vtxf_image *im, double *work, int threads) {
  const int64_t nb = block_count(n);
  std::vector<int64_t> count(static_cast<size_t>(nb));
  std::vector<double> sum(static_cast<size_t>(nb));
  const vtxf_image m = *im;
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t c = 0;
    double s = 0.0;
    for (int64_t i = lo; i < hi; i++) {
      const float *q = p + 3 * i;
      const Offset o = offset(q, *f);
      const double zeta = depth_of(o, *f);
      const double own = f->perspective ? own_pixel(zeta, m.tan2, m.nx) : m.pixel;
      if (!(zeta >= m.near && zeta <= m.far && own > 0)) continue;
      const double hh = np_min(np_max(static_cast<double>(h[i]), m.hmin_scale * own), m.cap);
      const double hp = hh / own;
      double u, v;
      if (f->perspective) {
        u = dot3(o.r[0], o.r[1], o.r[2], f->x_axis) / zeta;
        v = dot3(o.r[0], o.r[1], o.r[2], f->y_axis) / zeta;
      } else {
        const double x = q[0], y = q[1], z = q[2];
        u = dot3(x, y, z, f->x_axis);
        v = dot3(x, y, z, f->y_axis);
      }
      const double px = (u - m.x0) / m.pixel, py = (v - m.y0) / m.pixel;
      if (!(px + hp >= 0 && px - hp <= m.nx && py + hp >= 0 && py - hp <= m.ny)) continue;
      if (!(np_max(std::fabs(px) + hp, std::fabs(py) + hp) <= m.reach)) continue;
      c++;
      const double w = 2 * hp + 1;
      s += w * w;
    }
    count[b] = c;
    sum[b] = s;
  });
  int64_t c = 0;
  double s = 0.0;
  for (int64_t b = 0; b < nb; b++) c += count[b], s += sum[b];
  *work = s;
  return c;
}

}  // extern "C"

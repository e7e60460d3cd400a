// What an image draws, in one pass over its particles: the lengths after the
// sub-pixel floor, and how many particles reach the image with how much
// kernel work.
//
// The pass runs in chunks whose per-particle arithmetic has no branches, so
// that the compiler gives it vector lanes (AVX2 where the processor has it,
// chosen at run time); each lane does the operations written, in order, and
// the work is then added particle by particle, as one lane would.
#include <cstdlib>
#include <cstring>

#include "blocks.h"

using namespace vtxf;

namespace {

constexpr int kChunk = 256;

// The float32 value not below x, for x >= 0 (as round_up_f32, whose
// nextafter towards +inf is the next bit pattern up for such values).
inline float round_up_nonnegative(double x) {
  const float f = static_cast<float>(x);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  bits += static_cast<double>(f) < x;
  float g;
  std::memcpy(&g, &bits, sizeof g);
  return g;
}

struct Chunk {
  double work[kChunk];  // kernel evaluations (at least 1) of each particle that reaches, else 0
};

// One chunk of particles [lo, lo + k): raised lengths into out (raise), and
// the work of each in c.work.
template <bool persp, bool raise>
__attribute__((always_inline)) inline void chunk_body(const float *p, const float *h, int64_t lo,
                                                      int k, const vtxf_frame &f,
                                                      const vtxf_raise &r, const vtxf_image &m,
                                                      float *out, Chunk &c) {
  // The coordinates apart first: the lanes below take them one axis at a time.
  float xs[kChunk], ys[kChunk], zs[kChunk];
  for (int j = 0; j < k; j++) {
    xs[j] = p[3 * (lo + j)], ys[j] = p[3 * (lo + j) + 1], zs[j] = p[3 * (lo + j) + 2];
  }
  for (int j = 0; j < k; j++) {
    const int64_t i = lo + j;
    const float qx = xs[j], qy = ys[j], qz = zs[j];
    const double r0 = static_cast<double>(qx - f.position[0]);
    const double r1 = static_cast<double>(qy - f.position[1]);
    const double r2 = static_cast<double>(qz - f.position[2]);
    const double zeta = (r0 * f.direction[0] + r1 * f.direction[1]) + r2 * f.direction[2];
    // Own pixel: 2 tan(fov/2) zeta / nx in perspective (0 behind the camera),
    // formed for every lane and then chosen, so that the loop has no branch.
    const double ahead = m.tan2 * zeta / m.nx;
    const double own = persp ? (zeta > 0 ? ahead : 0.0) : m.pixel;
    float used = h[i];
    if constexpr (raise) {
      const float least = persp ? round_up_nonnegative(r.factor * own) : r.floor;
      used = least > used ? least : used;  // numpy's maximum, least never NaN
      out[i] = used;
    }
    const double hu = static_cast<double>(used), hm = m.hmin_scale * own;
    // numpy's maximum and minimum (hm and the cap are never NaN).
    const double lifted = hm > hu ? hm : hu;
    const double hh = m.cap < lifted ? m.cap : lifted;
    const double hp = hh / own;
    double u, v;
    if constexpr (persp) {
      u = ((r0 * f.x_axis[0] + r1 * f.x_axis[1]) + r2 * f.x_axis[2]) / zeta;
      v = ((r0 * f.y_axis[0] + r1 * f.y_axis[1]) + r2 * f.y_axis[2]) / zeta;
    } else {
      const double x = qx, y = qy, z = qz;
      u = (x * f.x_axis[0] + y * f.x_axis[1]) + z * f.x_axis[2];
      v = (x * f.y_axis[0] + y * f.y_axis[1]) + z * f.y_axis[2];
    }
    const double px = (u - m.x0) / m.pixel, py = (v - m.y0) / m.pixel;
    const double ax = std::fabs(px) + hp, ay = std::fabs(py) + hp;
    const double far = ay > ax ? ay : ax;  // NaN only where zeta is 0: left out below
    // In the depth range, the footprint inside the image and the library's
    // pixel index range: each test a choice between the work and 0.
    const double w = 2 * hp + 1;
    double work = w * w;
    work = zeta >= m.near ? work : 0.0;
    work = zeta <= m.far ? work : 0.0;
    work = own > 0 ? work : 0.0;
    work = px + hp >= 0 ? work : 0.0;
    work = px - hp <= m.nx ? work : 0.0;
    work = py + hp >= 0 ? work : 0.0;
    work = py - hp <= m.ny ? work : 0.0;
    c.work[j] = far <= m.reach ? work : 0.0;
  }
}

// The four forms (projection, raise or not) at each vector width.
template <bool persp, bool raise>
void chunk_plain(const float *p, const float *h, int64_t lo, int k, const vtxf_frame &f,
                 const vtxf_raise &r, const vtxf_image &m, float *out, Chunk &c) {
  chunk_body<persp, raise>(p, h, lo, k, f, r, m, out, c);
}

template <bool persp, bool raise>
__attribute__((target("avx2"))) void chunk_avx2(const float *p, const float *h, int64_t lo, int k,
                                                const vtxf_frame &f, const vtxf_raise &r,
                                                const vtxf_image &m, float *out, Chunk &c) {
  chunk_body<persp, raise>(p, h, lo, k, f, r, m, out, c);
}

using ChunkFn = void (*)(const float *, const float *, int64_t, int, const vtxf_frame &,
                         const vtxf_raise &, const vtxf_image &, float *, Chunk &);

// AVX2 where the processor has it, unless VANTORIX_SIMD=sse2 asks for the
// narrowest form (as it does of the library's).
bool use_avx2() {
  const char *e = getenv("VANTORIX_SIMD");
  return __builtin_cpu_supports("avx2") && !(e && strcmp(e, "sse2") == 0);
}

ChunkFn chunk_form(bool persp, bool raise) {
  static const bool avx2 = use_avx2();
  if (avx2) {
    return persp ? (raise ? chunk_avx2<true, true> : chunk_avx2<true, false>)
                 : (raise ? chunk_avx2<false, true> : chunk_avx2<false, false>);
  }
  return persp ? (raise ? chunk_plain<true, true> : chunk_plain<true, false>)
               : (raise ? chunk_plain<false, true> : chunk_plain<false, false>);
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
  const vtxf_frame frame = *f;
  const vtxf_raise floor = r ? *r : vtxf_raise{0.0f, 0.0};
  const ChunkFn chunk = chunk_form(frame.perspective != 0, r != nullptr);
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t cnt = 0;
    double s = 0.0;
    float t = 0.0f;
    Chunk c;
    for (int64_t at = lo; at < hi; at += kChunk) {
      const int k = static_cast<int>(hi - at < kChunk ? hi - at : kChunk);
      chunk(p, h, at, k, frame, floor, m, out, c);
      for (int j = 0; j < k; j++) {  // in particle order, zeros adding nothing
        cnt += c.work[j] > 0;
        s += c.work[j];
      }
      if (r) {
        for (int j = 0; j < k; j++) t = np_max(t, out[at + j]);
      }
    }
    count[b] = cnt;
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

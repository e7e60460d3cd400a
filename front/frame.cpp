// Where the camera sees each particle: depth, image-plane coordinates, and
// their ranges (the default extent and depth range of an image).
#include "blocks.h"

using namespace vtxf;

extern "C" {

void vtxf_depth(const float *p, int64_t n, const vtxf_frame *f, double *out, int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) out[i] = depth_of(offset(p + 3 * i, *f), *f);
  });
}

// out: (n, 2) coordinates.
void vtxf_project(const float *p, int64_t n, const vtxf_frame *f, double *out, int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      double zeta;
      project_one(p + 3 * i, *f, zeta, out[2 * i], out[2 * i + 1]);
    }
  });
}

// out: smallest and largest depth, then (with_uv, orthographic only) of the
// two image-plane coordinates: (zmin, zmax, umin, umax, vmin, vmax). NaN
// wins, as in numpy's min and max.
void vtxf_frame_range(const float *p, int64_t n, const vtxf_frame *f, int with_uv, double out[6],
                      int threads) {
  const int64_t nb = block_count(n);
  std::vector<double> part(static_cast<size_t>(6 * nb));
  const int k = with_uv ? 3 : 1;
  for_light_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    double r[6] = {INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (int64_t i = lo; i < hi; i++) {
      double c[3];
      if (with_uv) {
        project_one(p + 3 * i, *f, c[0], c[1], c[2]);
      } else {
        c[0] = depth_of(offset(p + 3 * i, *f), *f);
      }
      for (int a = 0; a < k; a++) {
        r[2 * a] = np_min(r[2 * a], c[a]);
        r[2 * a + 1] = np_max(r[2 * a + 1], c[a]);
      }
    }
    for (int a = 0; a < 6; a++) part[6 * b + a] = r[a];
  });
  for (int a = 0; a < 6; a++) out[a] = a % 2 ? -INFINITY : INFINITY;
  for (int64_t b = 0; b < nb; b++) {
    for (int a = 0; a < 2 * k; a++) {
      out[a] = a % 2 ? np_max(out[a], part[6 * b + a]) : np_min(out[a], part[6 * b + a]);
    }
  }
}

}  // extern "C"

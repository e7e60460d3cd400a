// The velocity of each particle along its own line of sight from a
// perspective camera (positive away from it), less a bulk velocity: one pass
// over the particles, each on its own, so the result is the same at any
// thread count.
#include <cmath>
#include <cstdint>

#include "blocks.h"

using namespace vtxf;

namespace {

template <class V>
void los_pass(const float *pos, const V *vel, int64_t n, const double *camera,
              const double *bulk, const double *box, float *out, int threads) {
  for_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      double r[3], w[3];
      for (int k = 0; k < 3; k++) {
        r[k] = static_cast<double>(pos[3 * i + k]) - camera[k];
        // in a periodic box, the particle's image nearest the camera
        if (box) r[k] -= box[k] * std::nearbyint(r[k] / box[k]);
        w[k] = static_cast<double>(vel[3 * i + k]) - bulk[k];
      }
      const double d = std::sqrt((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]);
      // a particle at the camera has no line of sight: nothing along it
      out[i] = d > 0 ? static_cast<float>(((w[0] * r[0] + w[1] * r[1]) + w[2] * r[2]) / d) : 0.0f;
    }
  });
}

}  // namespace

extern "C" {

// pos (n, 3) float32; vel (n, 3) float32 or, with vel_double, float64;
// camera, bulk (3,); box (3,) or null (not periodic); out (n,) float32.
void vtxf_los_velocity(const float *pos, const void *vel, int vel_double, int64_t n,
                       const double *camera, const double *bulk, const double *box, float *out,
                       int threads) {
  if (vel_double)
    los_pass(pos, static_cast<const double *>(vel), n, camera, bulk, box, out, threads);
  else
    los_pass(pos, static_cast<const float *>(vel), n, camera, bulk, box, out, threads);
}

}  // extern "C"

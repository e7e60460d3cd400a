// The picture's channels from the library's Value arrays: [ix][iy][2] to
// rows of pixels [iy][ix], the columns in the picture's order.
#include "blocks.h"

extern "C" {

// out_c[iy][ix] = value[flip ? nx - 1 - ix : ix][iy][c] for both channels c
// in one pass, times scale unless scale is 1. Tiles keep both sides of the
// transpose in cache.
void vtxf_picture_channels(const float *value, int64_t nx, int64_t ny, int flip, float scale,
                           float *out0, float *out1, int threads) {
  const int64_t tile = 64;
  const int64_t tx = (nx + tile - 1) / tile, ty = (ny + tile - 1) / tile;
  const bool scaled = scale != 1.0f;
  // A thread per 2^16 pixels at most: waking more costs more than they save.
  const int64_t per_thread = int64_t(1) << 16;
  int team = threads > 0 ? threads : omp_get_max_threads();
  if (team > 1 + nx * ny / per_thread) team = static_cast<int>(1 + nx * ny / per_thread);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int64_t t = 0; t < tx * ty; t++) {
    const int64_t x0 = (t % tx) * tile, y0 = (t / tx) * tile;
    const int64_t x1 = x0 + tile < nx ? x0 + tile : nx, y1 = y0 + tile < ny ? y0 + tile : ny;
    for (int64_t iy = y0; iy < y1; iy++) {
      for (int64_t ix = x0; ix < x1; ix++) {
        const int64_t src = flip ? nx - 1 - ix : ix;
        const float *v = value + (src * ny + iy) * 2;
        out0[iy * nx + ix] = scaled ? v[0] * scale : v[0];
        out1[iy * nx + ix] = scaled ? v[1] * scale : v[1];
      }
    }
  }
}

}  // extern "C"

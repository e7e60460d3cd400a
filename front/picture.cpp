// The picture's channels from the library's Value arrays: [ix][iy][2] to
// rows of pixels [iy][ix], the columns in the picture's order.
#include "blocks.h"

extern "C" {

// out[iy][ix] = value[flip ? nx - 1 - ix : ix][iy][channel], times scale
// unless scale is 1. Tiles keep both sides of the transpose in cache.
void vtxf_picture_channel(const float *value, int64_t nx, int64_t ny, int channel, int flip,
                          float scale, float *out, int threads) {
  const int64_t tile = 64;
  const int64_t tx = (nx + tile - 1) / tile, ty = (ny + tile - 1) / tile;
  const bool scaled = scale != 1.0f;
  // A team only for large pictures: waking one costs more than a small transpose.
  int team = vtxf::team(threads, nx * ny);
  const int64_t per_thread = int64_t(1) << 21;
  if (team > 1 + nx * ny / per_thread) team = static_cast<int>(1 + nx * ny / per_thread);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int64_t t = 0; t < tx * ty; t++) {
    const int64_t x0 = (t % tx) * tile, y0 = (t / tx) * tile;
    const int64_t x1 = x0 + tile < nx ? x0 + tile : nx, y1 = y0 + tile < ny ? y0 + tile : ny;
    for (int64_t iy = y0; iy < y1; iy++) {
      for (int64_t ix = x0; ix < x1; ix++) {
        const int64_t src = flip ? nx - 1 - ix : ix;
        const float v = value[(src * ny + iy) * 2 + channel];
        out[iy * nx + ix] = scaled ? v * scale : v;
      }
    }
  }
}

}  // extern "C"

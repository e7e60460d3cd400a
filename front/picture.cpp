// The picture's channels from the library's Value arrays: [ix][iy][2] to
// rows of pixels [iy][ix], the columns in the picture's order.
#include <mutex>

#include "blocks.h"

namespace {

// The copy the in-place form reads from, kept between calls: memory the
// process touches for the first time costs more here than the transpose
// itself (a fault per page), and every image of a run has the same size.
// Copies above kKeptScratch floats are let go after each call.
constexpr int64_t kKeptScratch = int64_t(1) << 23;
std::mutex scratch_lock;
std::vector<float> scratch;

}  // namespace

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
  int members = threads > 0 ? threads : vtxf::machine_team();
  if (members > 1 + nx * ny / per_thread) members = static_cast<int>(1 + nx * ny / per_thread);
#pragma omp parallel for schedule(dynamic, 1) num_threads(members)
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

// The same two pictures in value's own memory: plane c of value, read as
// [2][ny][nx], holds out_c. value is copied aside first (a copy kept for the
// next call, unless another thread holds it or it is large).
void vtxf_picture_in_place(float *value, int64_t nx, int64_t ny, int flip, float scale,
                           int threads) {
  const int64_t size = 2 * nx * ny;
  std::unique_lock<std::mutex> own(scratch_lock, std::try_to_lock);
  std::vector<float> mine;
  std::vector<float> &copy = own.owns_lock() ? scratch : mine;
  if (static_cast<int64_t>(copy.size()) < size) copy.resize(static_cast<size_t>(size));
  float *aside = copy.data();
  vtxf::for_light_blocks(size, threads, [&](int64_t, int64_t lo, int64_t hi) {
    std::memcpy(aside + lo, value + lo, sizeof(float) * static_cast<size_t>(hi - lo));
  });
  vtxf_picture_channels(aside, nx, ny, flip, scale, value, value + nx * ny, threads);
  if (own.owns_lock() && size > kKeptScratch) std::vector<float>().swap(scratch);
}

}  // extern "C"

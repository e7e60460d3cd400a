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

// Pixels along each side of a transpose tile: both sides of it stay in cache.
constexpr int64_t kPictureTile = 64;

// One tile of vtxf_picture_channels: out_c[iy][ix] = value[flip ? nx - 1 -
// ix : ix][iy][c] for both channels c, times scale unless scale is 1.
void picture_tile(const float *value, int64_t nx, int64_t ny, int64_t t, int flip, float scale,
                  float *out0, float *out1) {
  const int64_t tile = kPictureTile, tx = (nx + tile - 1) / tile;
  const bool scaled = scale != 1.0f;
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

int64_t picture_tiles(int64_t nx, int64_t ny) {
  return ((nx + kPictureTile - 1) / kPictureTile) * ((ny + kPictureTile - 1) / kPictureTile);
}

// A thread per 2^16 pixels at most: waking more costs more than they save.
int picture_team(int64_t pixels, int threads) {
  const int64_t per_thread = int64_t(1) << 16;
  int members = threads > 0 ? threads : vtxf::machine_team();
  if (members > 1 + pixels / per_thread) members = static_cast<int>(1 + pixels / per_thread);
  return members;
}

}  // namespace

extern "C" {

// In tiles (kPictureTile).
void vtxf_picture_channels(const float *value, int64_t nx, int64_t ny, int flip, float scale,
                           float *out0, float *out1, int threads) {
  const int64_t tiles = picture_tiles(nx, ny);
#pragma omp parallel for schedule(dynamic, 1) num_threads(picture_team(nx * ny, threads))
  for (int64_t t = 0; t < tiles; t++) picture_tile(value, nx, ny, t, flip, scale, out0, out1);
}

// Both arrays' pictures in their own memory: plane c of each, read as
// [2][ny][nx], holds out_c. They are copied aside first (a copy kept for
// the next call, unless another thread holds it or it is large), each step
// one team for both arrays.
void vtxf_picture_in_place(float *value, float scale, float *second, int64_t nx, int64_t ny,
                           int flip, int threads) {
  const int64_t size = 2 * nx * ny, arrays = second ? 2 : 1;
  std::unique_lock<std::mutex> own(scratch_lock, std::try_to_lock);
  std::vector<float> mine;
  std::vector<float> &copy = own.owns_lock() ? scratch : mine;
  if (static_cast<int64_t>(copy.size()) < arrays * size) copy.resize(static_cast<size_t>(arrays * size));
  float *aside = copy.data();
  vtxf::for_light_blocks(arrays * size, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t a = lo; a < hi;) {  // a block may span the two arrays
      const int64_t end = a < size ? (hi < size ? hi : size) : hi;
      const float *from = a < size ? value + a : second + (a - size);
      std::memcpy(aside + a, from, sizeof(float) * static_cast<size_t>(end - a));
      a = end;
    }
  });
  const int64_t tiles = picture_tiles(nx, ny);
#pragma omp parallel for schedule(dynamic, 1) num_threads(picture_team(arrays * nx * ny, threads))
  for (int64_t t = 0; t < arrays * tiles; t++) {
    const bool first = t < tiles;
    float *out = first ? value : second;
    picture_tile(aside + (first ? 0 : size), nx, ny, first ? t : t - tiles, flip,
                 first ? scale : 1.0f, out, out + nx * ny);
  }
  if (own.owns_lock() && arrays * size > kKeptScratch) std::vector<float>().swap(scratch);
}

}  // extern "C"

// A cross-section of the smoothed field: the three-dimensional kernel sum of
// the particles at the centre of every pixel of a plane across the view.
//
// The library only projects (each particle's kernel integrated along the
// view), so a slice is summed here. Each pixel's sum runs over the particles
// in index order whatever the team, so the image is the same at any thread
// count: rows are shared out in bands, and a band visits the particles that
// cut it in ascending order.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "blocks.h"
#include "slice.h"

using namespace vtxf;

namespace {

// The cubic spline of support h in three dimensions, without its 8 / (pi h^3).
inline double spline(double u) {
  if (u < 0.5) return 1.0 + 6.0 * u * u * (u - 1.0);
  const double v = 1.0 - u;
  return 2.0 * v * v * v;
}

// A particle whose kernel reaches the plane inside the image.
struct Cut {
  int64_t index;
  double u, v;      // its place along the image axes
  double dz2;       // squared distance from the plane
  double h;         // its length
  int32_t x0, x1;   // first and last column whose centre its circle may hold
  int32_t y0, y1;   // first and last row
};

// The pixels (first, last) whose centres x0 + (i + 0.5) pixel lie within
// [c - r, c + r], clipped to [0, n - 1]; first > last when there are none.
inline void pixel_span(double c, double r, double origin, double pixel, int32_t n, int32_t *first,
                       int32_t *last) {
  const double lo = std::ceil((c - r - origin) / pixel - 0.5);
  const double hi = std::floor((c + r - origin) / pixel - 0.5);
  // far outside, and NaN, end up empty without an overflowing conversion
  *first = lo > 0 ? (lo < n ? static_cast<int32_t>(lo) : n) : 0;
  *last = hi < n - 1 ? (hi >= 0 ? static_cast<int32_t>(hi) : -1) : n - 1;
}

}  // namespace

extern "C" {

int64_t vtxf_slice(const float *p, const float *h, const float *w, const float *q, int64_t n,
                   const vtxf_frame *f, double plane, double x0, double y0, double pixel,
                   int32_t nx, int32_t ny, float *weight, float *quantity, int threads) {
  // The particles that cut the plane inside the image, block by block, in order.
  const int64_t nb = block_count(n);
  std::vector<std::vector<Cut>> found(static_cast<size_t>(nb));
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    std::vector<Cut> &out = found[static_cast<size_t>(b)];
    for (int64_t i = lo; i < hi; i++) {
      const double hi_ = h[i];
      if (!(hi_ > 0) || !std::isfinite(hi_)) continue;
      const float *x = p + 3 * i;
      const double dz = depth_of(offset(x, *f), *f) - plane;
      const double dz2 = dz * dz;
      if (!(dz2 < hi_ * hi_)) continue;
      const double r = std::sqrt(hi_ * hi_ - dz2);
      const double u = dot3(x[0], x[1], x[2], f->x_axis);
      const double v = dot3(x[0], x[1], x[2], f->y_axis);
      if (!std::isfinite(u) || !std::isfinite(v)) continue;  // no pixel's centre is near it
      Cut c{i, u, v, dz2, hi_, 0, 0, 0, 0};
      pixel_span(u, r, x0, pixel, nx, &c.x0, &c.x1);
      pixel_span(v, r, y0, pixel, ny, &c.y0, &c.y1);
      if (c.x0 <= c.x1 && c.y0 <= c.y1) out.push_back(c);
    }
  });
  std::vector<Cut> cuts;
  for (auto &v : found) cuts.insert(cuts.end(), v.begin(), v.end());
  found.clear();

  // Bands of rows, each with the cuts that reach it (ascending index).
  const int team_size = threads > 0 ? threads : omp_get_max_threads();
  const int32_t nbands = std::max<int32_t>(1, std::min<int32_t>(ny, 4 * team_size));
  std::vector<int32_t> first_row(static_cast<size_t>(nbands) + 1);
  for (int32_t k = 0; k <= nbands; k++)
    first_row[static_cast<size_t>(k)] =
        static_cast<int32_t>(static_cast<int64_t>(ny) * k / nbands);
  std::vector<std::vector<int64_t>> in_band(static_cast<size_t>(nbands));
  for (int64_t k = 0; k < static_cast<int64_t>(cuts.size()); k++) {
    const Cut &c = cuts[static_cast<size_t>(k)];
    const int32_t b0 = static_cast<int32_t>(
        std::upper_bound(first_row.begin(), first_row.end(), c.y0) - first_row.begin() - 1);
    for (int32_t b = b0; b < nbands && first_row[static_cast<size_t>(b)] <= c.y1; b++)
      in_band[static_cast<size_t>(b)].push_back(k);
  }

  const double norm = 8.0 / M_PI;
#pragma omp parallel for schedule(dynamic, 1) num_threads(cuts.size() > 64 ? team_size : 1)
  for (int32_t b = 0; b < nbands; b++) {
    const int32_t r0 = first_row[static_cast<size_t>(b)], r1 = first_row[static_cast<size_t>(b) + 1];
    const size_t rows = static_cast<size_t>(r1 - r0), cols = static_cast<size_t>(nx);
    std::vector<double> sw(rows * cols, 0.0), sq(rows * cols, 0.0);
    for (int64_t k : in_band[static_cast<size_t>(b)]) {
      const Cut &c = cuts[static_cast<size_t>(k)];
      const double h2 = c.h * c.h;
      const double scale = norm / (c.h * h2);
      const double wi = static_cast<double>(w[c.index]);
      const double wqi = wi * static_cast<double>(q[c.index]);
      for (int32_t iy = std::max(c.y0, r0); iy <= std::min(c.y1, r1 - 1); iy++) {
        const double dv = y0 + (iy + 0.5) * pixel - c.v;
        const double rest = dv * dv + c.dz2;
        double *rw = &sw[static_cast<size_t>(iy - r0) * cols];
        double *rq = &sq[static_cast<size_t>(iy - r0) * cols];
        for (int32_t ix = c.x0; ix <= c.x1; ix++) {
          const double du = x0 + (ix + 0.5) * pixel - c.u;
          const double r2 = du * du + rest;
          if (!(r2 < h2)) continue;
          const double kern = scale * spline(std::sqrt(r2) / c.h);
          rw[ix] += wi * kern;
          rq[ix] += wqi * kern;
        }
      }
    }
    for (size_t i = 0; i < rows * cols; i++) {
      const size_t at = static_cast<size_t>(r0) * cols + i;
      weight[at] = static_cast<float>(sw[i]);
      quantity[at] = sw[i] > 0 ? static_cast<float>(sq[i] / sw[i]) : 0.0f;
    }
  }
  return static_cast<int64_t>(cuts.size());
}

}  // extern "C"

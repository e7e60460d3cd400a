// The front end's cross-sections of the smoothed field (slice.cpp).
#ifndef VANTORIX_FRONT_SLICE_H
#define VANTORIX_FRONT_SLICE_H

#include <stdint.h>

#include "vantorix_front.h"

#ifdef __cplusplus
extern "C" {
#endif

// At the centre of every pixel of the orthographic plane at depth `plane`
// from the camera f (pixel (ix, iy) centred at x0 + (ix + 0.5) pixel along
// f->x_axis and y0 + (iy + 0.5) pixel along f->y_axis, world coordinates
// along the axes), the sum over the particles of w W(r, h), W the cubic
// spline of support h in three dimensions (8 / (pi h^3) (1 - 6u^2 + 6u^3)
// inside half of it, 16 / (pi h^3) (1 - u)^3 beyond, u = r / h), into
// weight, and the w-weighted mean of q into quantity (0 where the weight is
// 0); both (ny, nx), row iy after row. Depths are the library's: the offset
// from the camera in float, then double. Lengths that are not positive and
// finite take no part. Returns how many particles cut the plane inside the
// image. Each pixel sums its particles in index order, at any thread count.
int64_t vtxf_slice(const float *p, const float *h, const float *w, const float *q, int64_t n,
                   const vtxf_frame *f, double plane, double x0, double y0, double pixel,
                   int32_t nx, int32_t ny, float *weight, float *quantity, int threads);

#ifdef __cplusplus
}
#endif

#endif

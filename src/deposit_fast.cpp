// The fast deposits of one footprint: small footprints pixel by pixel with
// each kernel value evaluated once, the others by the vector row forms with
// the clipped rows kept from the normalisation sum for the deposit.
#include <cmath>
#include <cstring>

#include "allvars.h"
#include "deposit.h"

// Footprints of at most SMALL_SIDE pixels a side (particles near the pixel
// scale, such as those a host raises to a floor of about one pixel) skip the
// row machinery: the kernel values, sum and quotients of the plain form, one
// pixel at a time, each value evaluated once.
enum { SMALL_SIDE = 2 };

static bool footprint_is_small(const particle_footprint *fp) {
  return fp->maxxpix - fp->minxpix < SMALL_SIDE && fp->maxypix - fp->minypix < SMALL_SIDE;
}

static void deposit_footprint_small(const particle_footprint *fp, int sharing) {
  const double pos0 = fp->pos0, pos1 = fp->pos1, h = fp->h, h2 = fp->h2;
  double w[SMALL_SIDE][SMALL_SIDE];  // -1 outside the kernel
  double sum = 0;
  for (int ix = fp->minxpix; ix <= fp->maxxpix; ix++)
    for (int iy = fp->minypix; iy <= fp->maxypix; iy++) {
      double dx = ix + 0.5 - pos0, dy = iy + 0.5 - pos1;
      double r2 = dx * dx + dy * dy;
      double &wk = w[ix - fp->minxpix][iy - fp->minypix];
      wk = -1;
      if (r2 < h2) {
        wk = kernel_wk(sqrt(r2) / h);
        sum += wk;
      }
    }
  if (sum < 1e-10) return;

  const int n = fp->maxypixF - fp->minypixF + 1;
  if (n <= 0) return;
  float dm[SMALL_SIDE], dq[SMALL_SIDE];
  for (int ix = fp->minxpixF; ix <= fp->maxxpixF; ix++) {
    row_deposits_plain(&w[ix - fp->minxpix][fp->minypixF - fp->minypix], n, fp->mass, fp->massQuantity, sum,
                       fp->pixweight, dm, dq);
    add_row(ix, grid_cell(ix, fp->minypixF, fp->iz), dm, dq, n, sharing);
  }
}

// The same sums and deposits as deposit_footprint_plain, bit for bit: the
// normalisation sum adds the kernel values in the same order (a pixel
// outside the kernel adds +0.0, which leaves a non-negative sum unchanged),
// and each deposit divides the same products by the same sum and weight,
// the mass and mass-quantity quotients side by side.
// False, having added nothing, for a footprint these forms do not take.
static bool deposit_footprint_fast(const particle_footprint *fp, deposit_scratch *s, int sharing,
                                   const deposit_forms &f) {
  if (fp->iz < 0 || footprint_is_wide(fp)) return false;
  if (footprint_is_small(fp)) {
    deposit_footprint_small(fp, sharing);
    return true;
  }
  const int ny = fp->maxypix - fp->minypix + 1;  // not wide: no overflow
  if (ny > DEPOSIT_ROWS) return false;
  const double pos0 = fp->pos0, pos1 = fp->pos1, h = fp->h, h2 = fp->h2;
  for (int j = 0; j < ny; j++) {
    double dy = (fp->minypix + j) + 0.5 - pos1;
    s->dy2[j] = dy * dy;
  }
  const int jF = fp->minypixF - fp->minypix;  // first clipped row element
  const int nyF = fp->maxypixF - fp->minypixF + 1;
  const int nxF = fp->maxxpixF - fp->minxpixF + 1;
  const bool cached = nxF > 0 && nyF > 0 && (long long)nxF * nyF <= DEPOSIT_CACHE;

  double sum = 0;
  for (int ix = fp->minxpix; ix <= fp->maxxpix; ix++) {
    double dx = ix + 0.5 - pos0;
    f.kernel_row(dx * dx, s->dy2, ny, h, h2, s->row);
    for (int j = 0; j < ny; j++) sum += s->row[j] > 0 ? s->row[j] : 0.0;
    if (cached && ix >= fp->minxpixF && ix <= fp->maxxpixF)
      memcpy(s->cache + (size_t)(ix - fp->minxpixF) * nyF, s->row + jF, sizeof(double) * nyF);
  }
  if (sum < 1e-10) return true;

  for (int ix = fp->minxpixF; ix <= fp->maxxpixF; ix++) {
    const double *w = s->cache + (size_t)(ix - fp->minxpixF) * nyF;
    if (!cached) {
      double dx = ix + 0.5 - pos0;
      f.kernel_row(dx * dx, s->dy2 + jF, nyF, h, h2, s->row);
      w = s->row;
    }
    f.row_deposits(w, nyF, fp->mass, fp->massQuantity, sum, fp->pixweight, s->dm, s->dq);
    add_row(ix, grid_cell(ix, fp->minypixF, fp->iz), s->dm, s->dq, nyF, sharing);
  }
  return true;
}

void deposit_footprint(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                       const deposit_forms &forms) {
  if (!scratch || !deposit_footprint_fast(fp, scratch, sharing, forms)) deposit_footprint_plain(fp, sharing);
}

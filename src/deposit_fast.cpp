// The fast deposits of one footprint: small footprints pixel by pixel with
// each kernel value evaluated once, the others by the vector row forms with
// the clipped rows kept from the normalisation sum for the deposit.
#include <cmath>
#include <cstdint>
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
  const row_weights rw = {fp->mass, fp->massQuantity, sum, fp->pixweight, 0, 0};
  float dm[SMALL_SIDE], dq[SMALL_SIDE];
  for (int ix = fp->minxpixF; ix <= fp->maxxpixF; ix++) {
    const double *wk = &w[ix - fp->minxpix][fp->minypixF - fp->minypix];
    row_deposits_plain(wk, n, &rw, dm, dq);
    for (int j = 0; j < n; j++)  // outside the kernel: nothing, as in the plain form
      if (wk[j] < 0) dm[j] = dq[j] = 0.0f;
    add_row(ix, grid_cell(ix, fp->minypixF, fp->iz), dm, dq, n, sharing);
  }
}

// The same sums and deposits as deposit_footprint_plain, bit for bit: the
// normalisation sum adds the kernel values of the pixels inside the kernel
// in the same order (a row's inside pixels are one run, kernel_row_span),
// and each deposit is the same quotient, rounded to float; pixels outside
// the kernel, which the plain form passes over, are passed over here too.
// The clipped rows' kernel values are kept from the sum for the deposit
// when they fit the scratch. The sum goes to `formed` (if given) as soon as
// it is known. False, having added nothing, for a footprint these forms do
// not take.
static bool deposit_footprint_fast(const particle_footprint *fp, deposit_scratch *s, int sharing,
                                   const deposit_forms &f, void (*formed)(void *, double), void *arg) {
  if (fp->iz < 0 || footprint_is_wide(fp)) return false;
  if (footprint_is_small(fp)) {
    if (formed) return false;
    deposit_footprint_small(fp, sharing);
    return true;
  }
  const int ny = fp->maxypix - fp->minypix + 1;  // not wide: no overflow
  if (ny > DEPOSIT_ROWS) return false;
  for (int j = 0; j < ny; j++) {
    double dy = (fp->minypix + j) + 0.5 - fp->pos1;
    s->dy2[j] = dy * dy;
  }
  const int nyF = fp->maxypixF - fp->minypixF + 1;
  const int nxF = fp->maxxpixF - fp->minxpixF + 1;
  const bool keep = nxF > 0 && nyF > 0 && (long long)nxF * ny <= DEPOSIT_CACHE;
  const double sum = f.footprint_sum(fp, s, ny, keep);
  if (formed) formed(arg, sum);
  if (sum < 1e-10) return true;
  const row_weights rw = deposit_weights(fp->mass, fp->massQuantity, sum, fp->pixweight);
  f.footprint_deposit(fp, s, ny, keep, &rw, sharing);
  return true;
}

void deposit_footprint(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                       const deposit_forms &forms) {
  if (!scratch || !deposit_footprint_fast(fp, scratch, sharing, forms, nullptr, nullptr))
    deposit_footprint_plain(fp, sharing);
}

void deposit_footprint_noting(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                              const deposit_forms &forms, void (*formed)(void *, double), void *arg) {
  if (scratch && deposit_footprint_fast(fp, scratch, sharing, forms, formed, arg)) return;
  const double sum = footprint_normalisation(fp, scratch, forms);
  formed(arg, sum);
  deposit_footprint_with(fp, scratch, sharing, forms, sum);
}

double footprint_normalisation(const particle_footprint *fp, deposit_scratch *s, const deposit_forms &f) {
  const int ny = fp->maxypix - fp->minypix + 1;
  if (!s || fp->iz < 0 || footprint_is_wide(fp) || footprint_is_small(fp) || ny > DEPOSIT_ROWS)
    return footprint_sum(fp);
  for (int j = 0; j < ny; j++) {
    double dy = (fp->minypix + j) + 0.5 - fp->pos1;
    s->dy2[j] = dy * dy;
  }
  return f.footprint_sum(fp, s, ny, false);
}

void deposit_footprint_with(const particle_footprint *fp, deposit_scratch *s, int sharing, const deposit_forms &f,
                            double sum) {
  const int ny = fp->maxypix - fp->minypix + 1;
  if (!s || fp->iz < 0 || footprint_is_wide(fp) || footprint_is_small(fp) || ny > DEPOSIT_ROWS) {
    deposit_footprint_plain_with(fp, sum, sharing);
    return;
  }
  if (sum < 1e-10 || fp->minxpixF > fp->maxxpixF || fp->minypixF > fp->maxypixF) return;
  for (int j = 0; j < ny; j++) {
    double dy = (fp->minypix + j) + 0.5 - fp->pos1;
    s->dy2[j] = dy * dy;
  }
  const row_weights rw = deposit_weights(fp->mass, fp->massQuantity, sum, fp->pixweight);
  f.footprint_deposit(fp, s, ny, false, &rw, sharing);
}

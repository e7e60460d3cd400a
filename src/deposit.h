// The deposition's shared pieces: the projection values, the depth grid's
// cells, one particle's placement and footprint, the ways a team adds to the
// grid, and the plain deposit. The plain loop of make_map (main), the fast
// deposits and the team deposition in tiles all place and add through these,
// inline, so that each form is as fast as one file would make it and none
// calls back into the driver.
#ifndef VANTORIX_DEPOSIT_H
#define VANTORIX_DEPOSIT_H

#include <sched.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <immintrin.h>

#include "allvars.h"

// The depth grid, alive only inside make_map.
extern float *TempMap;
extern float *TempQuantity;

// Everything the parallel phases read besides the run state; written before
// the first parallel loop, read only inside them.
struct map_projection {
  double epsX[3], epsY[3];
  int flagPerspective;
  double hmax;
  double pixelsize_all, hmin_all;           // orthographic
  double xMaxRef, yMaxRef, pixSizeRel;      // perspective
};

// Cell of pixel (ix, iy) at column index iz. The grid is held slice by
// slice: a footprint row of one slice is then one contiguous run, whatever
// Zpixels; the integration reads a pixel's column with the plane stride.
static inline int grid_cell(int ix, int iy, int iz) { return (iz * Xpixels + ix) * Ypixels + iy; }

// Cubic-spline kernel without its 1/h^3 factor, u = r/h in [0, 1).
static inline double kernel_wk(double u) {
  if (u < 0.5) return ((u - 1) * KERNEL_INNER * u) * u + KERNEL_CENTRE;
  return KERNEL_OUTER * (1 - u) * (1 - u) * (1 - u);
}

// Truncates toward zero, saturating at the int range (the value is never NaN).
static inline int trunc_to_int(double d) {
  if (d >= 2147483648.0) return INT_MAX;
  if (d <= -2147483649.0) return INT_MIN;
  return (int)d;
}

// A footprint bound is usable when it and its neighbour are ints, so that the
// inclusive pixel loops end; NaN fails too.
static inline bool footprint_bound_ok(double b) { return b >= -2147483646.0 && b <= 2147483646.0; }

// One particle's placement: everything the two deposition loops need.
struct particle_footprint {
  int iz;
  double pos0, pos1, h, h2, pixweight;
  int minxpix, maxxpix, minypix, maxypix;      // unclipped, inclusive
  int minxpixF, maxxpixF, minypixF, maxypixF;  // clipped to the image
  double mass, massQuantity;
};

// Places particle n; false when it is skipped before its footprint is summed.
static inline bool place_particle(int n, const map_projection *pr, particle_footprint *fp) {
  double posRel[3];
  for (int k = 0; k < 3; k++) posRel[k] = (double)(P[n].Pos[k] - CamPos[k]);
  double zeta = posRel[0] * (double)CamDir[0] + posRel[1] * (double)CamDir[1] + posRel[2] * (double)CamDir[2];
  if (zeta < Zmin || zeta > Zmax) return false;
  if (zeta != zeta) return false;  // a NaN position or camera cannot be placed

  // A range of zero thickness holds only particles at its one depth: slice 0.
  double dZ = (double)(Zmax - Zmin);
  double q = dZ == 0 ? 0.0 : (zeta - Zmin) / dZ * (double)(float)Zpixels;
  if (q != q) return false;  // infinite depth range
  int iz = trunc_to_int(q);
  if (iz < 0) {
    printf("WARNING: iz = %d", iz);
    iz = 0;
  }
  if (iz >= Zpixels && Zpixels > 0) iz = Zpixels - 1;
  fp->iz = Zpixels - 1 - iz;

  double xMinCurr, yMinCurr, pixelsize, hmin;
  if (pr->flagPerspective) {
    // At or behind the camera the pixel has no positive size; a negative
    // length over it (a negative Hmax or Hsml) would come out positive.
    if (zeta <= 0) return false;
    xMinCurr = -pr->xMaxRef * zeta;
    yMinCurr = -pr->yMaxRef * zeta;
    pixelsize = 2 * pr->xMaxRef * zeta / Xpixels;
    hmin = HMIN_MARGIN * pixelsize * 0.5;
  } else {
    xMinCurr = Xmin;
    yMinCurr = Ymin;
    pixelsize = pr->pixelsize_all;
    hmin = pr->hmin_all;
  }

  const double *epsX = pr->epsX, *epsY = pr->epsY;
  double pos0 = ((posRel[0] * epsX[0] + posRel[1] * epsX[1]) + posRel[2] * epsX[2] - xMinCurr) / pixelsize;
  double pos1 = ((posRel[0] * epsY[0] + posRel[1] * epsY[1]) + posRel[2] * epsY[2] - yMinCurr) / pixelsize;

  double h = (double)Hsml[n];
  if (h < hmin) h = hmin;
  if (h > pr->hmax) h = pr->hmax;
  h = h / pixelsize;

  if (pos0 + h < 0 || pos0 - h > Xpixels || pos1 + h < 0 || pos1 - h > Ypixels) return false;
  if (Xpixels < 1 || Ypixels < 1) return false;  // no pixel to reach: the clipped footprint is empty

  double fminx = floor(pos0 - h + 0.5), fmaxx = floor(pos0 + h - 0.5);
  double fminy = floor(pos1 - h + 0.5), fmaxy = floor(pos1 + h - 0.5);
  // NaN or astronomically large footprints cannot be placed.
  if (!footprint_bound_ok(fminx) || !footprint_bound_ok(fmaxx) || !footprint_bound_ok(fminy) ||
      !footprint_bound_ok(fmaxy))
    return false;
  fp->pos0 = pos0;
  fp->pos1 = pos1;
  fp->h = h;
  fp->h2 = h * h;
  fp->minxpix = (int)fminx;
  fp->maxxpix = (int)fmaxx;
  fp->minypix = (int)fminy;
  fp->maxypix = (int)fmaxy;
  fp->minxpixF = fp->minxpix > 0 ? fp->minxpix : 0;
  fp->maxxpixF = fp->maxxpix < Xpixels - 1 ? fp->maxxpix : Xpixels - 1;
  fp->minypixF = fp->minypix > 0 ? fp->minypix : 0;
  fp->maxypixF = fp->maxypix < Ypixels - 1 ? fp->maxypix : Ypixels - 1;
  fp->pixweight = pr->flagPerspective ? zeta * zeta * pr->pixSizeRel : pixelsize * pixelsize;
  fp->mass = (double)Mass[n];
  fp->massQuantity = (double)(Mass[n] * Quantity[n]);
  return true;
}

// How threads share the grid during one deposition. Alone, a thread adds
// directly. In a team, a thread adds to the cells of column ix only while it
// holds that column's lock (one lock per footprint row instead of one atomic
// per cell); if the locks cannot be allocated, every addition is atomic.
enum { GRID_ALONE, GRID_COLUMN_LOCKS, GRID_ATOMIC };
struct column_lock {
  int held;
  char pad[60];  // one cache line each
};
// One lock a column while a team shares the grid by locks (main), else none.
extern column_lock *ColumnLocks;

// The critical sections are a few dozen additions: spin, and after a while
// give the processor away in case the holder was preempted.
static inline void lock_column(int ix) {
  int *l = &ColumnLocks[ix].held;
  for (int spins = 0; __atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE); spins++) {
    while (__atomic_load_n(l, __ATOMIC_RELAXED)) {
      _mm_pause();
      if (++spins > 4096) {
        sched_yield();
        spins = 0;
      }
    }
  }
}

static inline void unlock_column(int ix) { __atomic_store_n(&ColumnLocks[ix].held, 0, __ATOMIC_RELEASE); }

static inline void add_to_cell(int ix, int cell, float dm, float dq, int sharing) {
  if (sharing == GRID_ATOMIC) {
#pragma omp atomic
    TempMap[cell] += dm;
#pragma omp atomic
    TempQuantity[cell] += dq;
    return;
  }
  if (sharing == GRID_COLUMN_LOCKS) lock_column(ix);
  TempMap[cell] += dm;
  TempQuantity[cell] += dq;
  if (sharing == GRID_COLUMN_LOCKS) unlock_column(ix);
}

// Adds one footprint row of n consecutive cells from `cell` on. A pixel
// outside the kernel carries +0.0, which leaves any cell unchanged (cells
// start at +0 and so never hold -0).
static inline void add_row(int ix, int cell, const float *dm, const float *dq, int n, int sharing) {
  if (sharing == GRID_ATOMIC) {
    for (int j = 0; j < n; j++) add_to_cell(ix, cell + j, dm[j], dq[j], sharing);
    return;
  }
  if (sharing == GRID_COLUMN_LOCKS) lock_column(ix);
  float *map = TempMap + cell, *quant = TempQuantity + cell;
  for (int j = 0; j < n; j++) {
    map[j] += dm[j];
    quant[j] += dq[j];
  }
  if (sharing == GRID_COLUMN_LOCKS) unlock_column(ix);
}

// A footprint's normalisation is its kernel values summed over every pixel
// it covers, in or out of the image. Up to this many pixels across the sum is
// formed pixel by pixel; a wider footprint would cost the square of its width
// however little of it the image shows (a particle next to a perspective
// camera, a deep zoom), and takes the kernel's integral instead.
enum { FOOTPRINT_SUM_WIDTH = 1024 };

static inline bool footprint_is_wide(const particle_footprint *fp) {
  return (long long)fp->maxxpix - fp->minxpix + 1 > FOOTPRINT_SUM_WIDTH ||
         (long long)fp->maxypix - fp->minypix + 1 > FOOTPRINT_SUM_WIDTH;
}

// The kernel over the plane, for a support radius of h pixels: h^2 times
// 2 pi (KERNEL_CENTRE/8 + 3/320 (KERNEL_OUTER - KERNEL_INNER)), 1.4 h^2 for
// the exact coefficients. The sum over pixel centres differs from it by a
// relative amount falling as about h^-5: below 1e-13 from h = 512 on, far
// inside the rounding of the pixel-by-pixel sum itself.
static inline double kernel_plane_sum(double h) {
  const double per_h2 = 2 * M_PI * (KERNEL_CENTRE / 8 + 3.0 / 320.0 * (KERNEL_OUTER - KERNEL_INNER));
  return per_h2 * h * h;
}

static inline double footprint_sum(const particle_footprint *fp) {
  if (footprint_is_wide(fp)) return kernel_plane_sum(fp->h);
  const double pos0 = fp->pos0, pos1 = fp->pos1, h = fp->h, h2 = fp->h2;
  double sum = 0;
  for (int ix = fp->minxpix; ix <= fp->maxxpix; ix++)
    for (int iy = fp->minypix; iy <= fp->maxypix; iy++) {
      double dx = ix + 0.5 - pos0, dy = iy + 0.5 - pos1;
      double r2 = dx * dx + dy * dy;
      if (r2 < h2) sum += kernel_wk(sqrt(r2) / h);
    }
  return sum;
}

// The deposition as written: pixel by pixel, the kernel evaluated again for
// the deposit, which covers only the pixels of the image.
static inline void deposit_footprint_plain_with(const particle_footprint *fp, double sum, int sharing) {
  const double pos0 = fp->pos0, pos1 = fp->pos1, h = fp->h, h2 = fp->h2;
  if (sum < 1e-10) return;

  for (int ix = fp->minxpixF; ix <= fp->maxxpixF; ix++)
    for (int iy = fp->minypixF; iy <= fp->maxypixF; iy++) {
      if (fp->iz < 0) {  // a grid without slices
        printf("WARNING! iz=%d\n", fp->iz);
        continue;
      }
      double dx = ix + 0.5 - pos0, dy = iy + 0.5 - pos1;
      double r2 = dx * dx + dy * dy;
      if (r2 < h2) {
        double wk = kernel_wk(sqrt(r2) / h);
        float dm = (float)(fp->mass * wk / sum / fp->pixweight);
        float dq = (float)(fp->massQuantity * wk / sum / fp->pixweight);
        add_to_cell(ix, grid_cell(ix, iy, fp->iz), dm, dq, sharing);
      }
    }
}

static inline void deposit_footprint_plain(const particle_footprint *fp, int sharing) {
  deposit_footprint_plain_with(fp, footprint_sum(fp), sharing);
}

// Per-thread scratch of the fast deposition; fixed sizes, independent of the
// image. A footprint too tall for it is deposited the plain way.
enum { DEPOSIT_ROWS = 1024, DEPOSIT_CACHE = 65536 };
struct deposit_scratch {
  double dy2[DEPOSIT_ROWS];   // (iy + 0.5 - pos1)^2 over the unclipped height
  double row[DEPOSIT_ROWS];   // kernel values of one footprint row
  double cache[DEPOSIT_CACHE];  // rows of the clipped footprint, if it fits
  int span[FOOTPRINT_SUM_WIDTH][2];  // their runs of pixels inside the kernel
  float dm[DEPOSIT_ROWS], dq[DEPOSIT_ROWS];  // one row's contributions
};

// One particle's deposit factors. recip is 1 / (sum * pixweight) where the
// quotients may be formed through it (deposit_recip), else 0.
struct row_weights {
  double mass, massQuantity, sum, pixweight;
  double recip;  // 1 / (sum * pixweight), or 0: the quotients by division
  double w_low;  // kernel values below this take the divisions
};

// A row's quotients mass * w / sum / pixweight may be formed as
// (mass * w) * recip: that lies within 5 units in its last place of the
// double the two divisions give (each of the five roundings contributes at
// most half a unit), so both round to the same float unless it lies within
// 16 units of a point halfway between two floats (quotient_near_half), or
// outside the range of normal floats, which lanes keep clear of by the
// bounds here: masses finite, sum, pixweight and recip far inside the
// double range, every quotient below 2^126 (w is at most KERNEL_CENTRE),
// and kernel values below w_low (quotients of a nonzero mass below 2^-124)
// formed by the divisions. A zero mass gives +-0 both ways.
static inline row_weights deposit_weights(double mass, double massQuantity, double sum, double pixweight) {
  row_weights rw = {mass, massQuantity, sum, pixweight, 0, 0};
  const double lo = 0x1p-400, hi = 0x1p400;
  if (!(sum >= lo && sum <= hi && pixweight >= lo && pixweight <= hi)) return rw;
  const double recip = 1.0 / (sum * pixweight);
  const double big = fabs(mass) > fabs(massQuantity) ? fabs(mass) : fabs(massQuantity);
  if (!(big * KERNEL_CENTRE * recip <= 0x1p126)) return rw;  // also NaN masses
  double small = fabs(mass) < fabs(massQuantity) ? fabs(mass) : fabs(massQuantity);
  if (small == 0) small = big;
  rw.recip = recip;
  rw.w_low = small == 0 ? 0 : 0x1p-124 / small / recip;
  return rw;
}

// Whether x lies within QUOTIENT_MARGIN units in its last place of a point
// halfway between two floats: bit 28 set and the 28 below it clear, among
// the 29 bits that a float does not keep.
constexpr int64_t QUOTIENT_MARGIN = 16;
constexpr int64_t QUOTIENT_SHIFT = QUOTIENT_MARGIN - 0x10000000;  // moves the zone to 0 .. 2 * margin
constexpr int64_t QUOTIENT_LOW_BITS = 0x1fffffff;

static inline bool quotient_near_half(double x) {
  uint64_t b;
  memcpy(&b, &x, sizeof b);
  return ((b + (uint64_t)QUOTIENT_SHIFT) & (uint64_t)QUOTIENT_LOW_BITS) <= (uint64_t)(2 * QUOTIENT_MARGIN);
}

// A kernel-row form (deposit_simd): a footprint's normalisation sum over
// its unclipped rows (keeping the clipped rows' kernel values in the
// scratch when `keep`) and its deposit over the clipped rows (from the
// kept values when `kept`), ny the footprint's height, which the scratch's
// dy2 holds; and, for the tests, the kernel values of a run of one row's
// pixels (all taken as inside the kernel) and one row's contributions.
struct deposit_forms {
  double (*footprint_sum)(const particle_footprint *fp, deposit_scratch *s, int ny, bool keep);
  void (*footprint_deposit)(const particle_footprint *fp, deposit_scratch *s, int ny, bool kept,
                            const row_weights *rw, int sharing);
  void (*kernel_row)(double dx2, const double *dy2, int n, double h, double *out);
  void (*row_deposits)(const double *w, int n, const row_weights *rw, float *dm, float *dq);
};

// The plain forms, one pixel at a time as written.
static inline void kernel_row_plain(double dx2, const double *dy2, int n, double h, double *out) {
  for (int j = 0; j < n; j++) out[j] = kernel_wk(sqrt(dx2 + dy2[j]) / h);
}

// The divisions, as written; the test switches and the rows through the
// reciprocal compare against them.
static inline void row_deposits_plain(const double *w, int n, const row_weights *rw, float *dm, float *dq) {
  for (int j = 0; j < n; j++) {
    dm[j] = (float)(rw->mass * w[j] / rw->sum / rw->pixweight);
    dq[j] = (float)(rw->massQuantity * w[j] / rw->sum / rw->pixweight);
  }
}

// The run [lo, hi) of a footprint row's pixels inside the kernel
// (dx2 + dy2[j] < h2). Along a row dy2 falls and then rises, and so does
// the rounded sum, so the inside pixels are one run.
static inline void kernel_row_span(double dx2, const double *dy2, int n, double h2, int *lo, int *hi) {
  int a = 0, b = n;
  while (a < b && !(dx2 + dy2[a] < h2)) a++;
  while (b > a && !(dx2 + dy2[b - 1] < h2)) b--;
  *lo = a;
  *hi = b;
}

// deposit_simd: the row functions of a form (VTX_SIMD_*).
deposit_forms forms_of(int form);

// deposit_fast: one particle's deposit, by the fast forms where `scratch`
// is given and they take the footprint, else the plain way.
void deposit_footprint(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                       const deposit_forms &forms);

// deposit_fast: deposit_footprint that hands the footprint's normalisation
// sum to formed(arg, sum) as soon as it is known, before the deposit (for a
// footprint whose other parts other threads deposit with that sum).
void deposit_footprint_noting(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                              const deposit_forms &forms, void (*formed)(void *, double), void *arg);

// deposit_fast: a footprint's normalisation sum, and the deposit of its
// clipped part with a sum formed before (for a footprint whose parts
// several threads deposit), by the fast forms where `scratch` is given.
double footprint_normalisation(const particle_footprint *fp, deposit_scratch *scratch, const deposit_forms &forms);
void deposit_footprint_with(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                            const deposit_forms &forms, double sum);

// deposit_tiles: all particles by a team of nthreads in tiles of the grid,
// each cell's additions in index order (progress marks every `step`
// particles); false, having done nothing, when its lists cannot be
// allocated.
bool deposit_tiled(const map_projection *pr, const deposit_forms &forms, int nthreads, int step);

#endif

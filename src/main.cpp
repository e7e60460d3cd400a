// Entry point, smoothing-length pass and image maker.
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "allvars.h"
#include "deposit.h"
#include "huge_pages.h"
#include "proto.h"
#include "tree_index.h"
#include "switches.h"
#include "vantorix.h"

// Values that would make the neighbour search misbehave are refused before
// the stage starts: DesDensNgb < 1 has no entry to read, a negative Hmax
// never stops growing the radius, and a NaN one makes every search walk the
// whole tree for a NaN result.
static void check_hsml_parameters(void) {
  if (DesDensNgb < 1) {
    printf("DesDensNgb=%d is below 1: there is no neighbour to find.\n", DesDensNgb);
    fflush(stdout);
    exit(VTX_EXIT_BAD_DESDENSNGB);
  }
  if (!(Hmax >= 0)) {
    printf("Hmax=%g is negative or not a number: the neighbour search would never end.\n", (double)Hmax);
    fflush(stdout);
    exit(VTX_EXIT_NEGATIVE_HMAX);
  }
}

// The octree's cube and every distance between particles must be finite
// floats: along each axis the particles may spread at most this far
// (sqrt(3) * 1e38 < 3.4e38). Squared distances beyond the float range are
// handled by the search.
static const double MAX_POSITION_EXTENT = 1e38;

// Refuses positions the search cannot measure (an infinite coordinate, or a
// spread beyond MAX_POSITION_EXTENT; NaN coordinates are left out, such a
// particle finds no neighbour) and returns the widest extent.
static double check_positions(void) {
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
#pragma omp parallel for schedule(static) reduction(min : lo[:3]) reduction(max : hi[:3]) if (NumPart > 65536)
  for (int i = 0; i < NumPart; i++)
    for (int j = 0; j < 3; j++) {
      double x = (double)P[i].Pos[j];
      if (x != x) continue;
      if (x < lo[j]) lo[j] = x;
      if (x > hi[j]) hi[j] = x;
    }
  double width = 0;
  for (int j = 0; j < 3; j++) {
    if (lo[j] > hi[j]) continue;  // no particle with a number on this axis
    double extent = hi[j] - lo[j];
    if (!(extent <= MAX_POSITION_EXTENT)) {
      printf("Particle positions along axis %d span [%g, %g], beyond the %g the neighbour search can measure "
             "in single precision: express them in another length unit. Terminating.\n",
             j, lo[j], hi[j], MAX_POSITION_EXTENT);
      fflush(stdout);
      exit(VTX_EXIT_BAD_POSITIONS);
    }
    if (extent > width) width = extent;
  }
  return width;
}

// The octree's separation length: a hundredth of a pixel of the image. Where
// that is not a finite positive length (Xpixels < 1, Xmax <= Xmin, a NaN),
// the same is formed for an image one pixel wide over the particles' widest
// extent (1 if they all coincide), as the Python front end asks for it, so
// that the smoothing lengths never depend on meaningless image slots.
static float octree_softening(double width) {
  float s = (Xmax - Xmin) / (float)Xpixels / 100.0f;
  if (s > 0 && s <= FLT_MAX) return s;
  float xmax = (float)(width > 0 ? width : 1.0);
  return (xmax - 0.0f) / 1.0f / 100.0f;
}

// Node budget of the octree: five nodes a particle below a million, 2.5
// above, truncated. Budgets beyond the int range (above 858993459 particles)
// saturate, so that the conversion stays defined; the build itself stops
// where node indices would leave the int range.
int compute_maxnodes(int numpart) {
  double m = numpart < 1000000 ? numpart * 5.0 : numpart * 2.5;
  if (m >= 2147483647.0) return INT_MAX;
  if (m <= -2147483648.0) return INT_MIN;
  return (int)m;
}

extern "C" __attribute__((visibility("default"))) int findVantorix(int argc, void *argv[]) {
  if (argc != VTX_NARGS) {
    fprintf(stderr, "\n\nWrong number of arguments! (found %d) \n\n", argc);
    exit(VTX_EXIT_WRONG_ARGC);
  }

  NumPart = *(int *)argv[VTX_NUMPART];
  P = (particle_data *)argv[VTX_P];
  Hsml = (float *)argv[VTX_HSML];
  Mass = (float *)argv[VTX_MASS];
  Quantity = (float *)argv[VTX_QUANTITY];
  Xmin = *(float *)argv[VTX_XMIN];
  Xmax = *(float *)argv[VTX_XMAX];
  Ymin = *(float *)argv[VTX_YMIN];
  Ymax = *(float *)argv[VTX_YMAX];
  Zmin = *(float *)argv[VTX_ZMIN];
  Zmax = *(float *)argv[VTX_ZMAX];
  Xpixels = *(int *)argv[VTX_XPIXELS];
  Ypixels = *(int *)argv[VTX_YPIXELS];
  Zpixels = *(int *)argv[VTX_ZPIXELS];
  DesDensNgb = *(int *)argv[VTX_DESDENSNGB];
  Hmax = *(float *)argv[VTX_HMAX];
  CamPos = (float *)argv[VTX_CAMPOS];
  CamDir = (float *)argv[VTX_CAMDIR];
  CamAngle = (float *)argv[VTX_CAMANGLE];
  CamFOV = (float *)argv[VTX_CAMFOV];
  Value = (float *)argv[VTX_VALUE];
  ValueQuantity = (float *)argv[VTX_VALUEQUANTITY];
  FlagUseHsml = *(int *)argv[VTX_FLAG_USE_HSML];
  Tau = *(float *)argv[VTX_TAU];
  FlagHsmlOnly = *(int *)argv[VTX_FLAG_HSML_ONLY];

  printf("CamDir = [%g, %g, %g]\n", (double)CamDir[0], (double)CamDir[1], (double)CamDir[2]);
  printf("N=%d\n", NumPart);
  if (NumPart < 0) {
    printf("NumPart=%d is negative: there is no such number of particles. Terminating.\n", NumPart);
    fflush(stdout);
    exit(VTX_EXIT_NEGATIVE_NUMPART);
  }
  if (FlagUseHsml == 0 || FlagHsmlOnly == 0) start_thread_team();

  if (FlagUseHsml == 0) {
    check_hsml_parameters();
    const double width = check_positions();

    printf("peano-hilbert order...\n");
    peano_hilbert_order();
    printf("done.\n");

    tree_treeallocate(compute_maxnodes(NumPart), NumPart);

    Softening = octree_softening(width);

    printf("build tree...\n");
    tree_treebuild();
    printf("done.\n");

    printf("finding neighbours...\n");
    double dStartHsml = get_wall_time();
    determine_hsml();
    double dEndHsml = get_wall_time();
    printf("done (took %g sec.)\n", dEndHsml - dStartHsml);

    tree_treefree();

    printf("restoring original particle order...\n");
    double dStartRestore = get_wall_time();
    restore_original_order();
    double dEndRestore = get_wall_time();
    printf("done (took %g sec.)\n", dEndRestore - dStartRestore);
  }

  if (FlagHsmlOnly != 0) {
    fflush(stdout);
    return 0;
  }

  printf("projecting...\n");
  make_map();
  printf("done\n");
  fflush(stdout);
  return 0;
}

static inline void hsml_progress_mark(int i, int step) {
  if (i % step == 0) {
    putchar('x');
    fflush(stdout);
  }
}

// Particles between two progress marks of a pass over all of them:
// NumPart / min(NumPart, 100), so 100 to 199 marks, one a particle below 100.
static inline int progress_step(void) {
  return NumPart > 0 ? NumPart / (NumPart < 100 ? NumPart : 100) : 1;
}

// The plain pass: one particle after the other, each first radius 1.1 times
// the previous searched particle's result.
static void determine_hsml_sequential(void) {
  double h = (double)(Hmax / FIRST_RADIUS_DIVISOR);
  int step = progress_step();

  for (int i = 0; i < NumPart; i++) {
    hsml_progress_mark(i, step);
    if (Hsml[i] == 0) {
      h *= 1.1;
      Hsml[i] = ngb_treefind(P[i].Pos, DesDensNgb, (float)h);
      h = (double)Hsml[i];
    }
  }
  putchar('\n');
}

// The parallel pass's progress marks: as many as the plain pass prints,
// shown as the search gets through the particles (in the order of the
// tree's walk, which the marks do not follow).
static long HsmlDone;
static int HsmlMarksShown, HsmlStep;

static void hsml_progress(int n) {
#pragma omp critical(hsml_progress)
  {
    HsmlDone += n;
    const long due = (HsmlDone + HsmlStep - 1) / HsmlStep;
    if (HsmlMarksShown < due) {
      for (; HsmlMarksShown < due; HsmlMarksShown++) putchar('x');
      fflush(stdout);
    }
  }
}

// What ngb_treefind gives a particle whose k-th smallest squared distance is
// kth (+inf if it has fewer than k) when it first searches radius hguess:
// the radii grow as there, and the count at a radius reaches k exactly when
// kth lies below the squared radius. (The axis tests never drop a particle
// within it: an offset beyond the radius, both floats, exceeds it by a
// relative 2^-23 at least, so its square alone exceeds the float square of
// the radius, rounded up by at most 2^-24, and the double one.)
static float hsml_from_kth(double kth, float hguess) {
  if (hguess == 0) hguess = Hmax / FIRST_RADIUS_DIVISOR;
  for (;;) {
    if (kth < search_h2(hguess)) return kth_length(kth);
    if (!grow_radius(&hguess)) return Hmax;
  }
}

// The same results and output as determine_hsml_sequential, in parallel. A
// result depends on the carried radius only through where the growing
// radius stops, so the k-th smallest squared distance of every particle is
// found first, in parallel and in groups (tree_group_kth), and the chain of
// radii then follows it particle by particle. Returns false, having printed
// nothing, when its scratch cannot be allocated.
static bool determine_hsml_parallel(void) {
  const int n = NumPart, k = DesDensNgb;
  double *kth = (double *)MallocFunc(sizeof(double) * (size_t)n);
  if (!kth) return false;
  HsmlDone = 0;
  HsmlMarksShown = 0;
  HsmlStep = progress_step();
  if (k <= Index.nfinite) {
    if (!tree_group_kth(k, kth, hsml_progress)) {
      free(kth);
      return false;
    }
  } else {
    for (int i = 0; i < n; i++) kth[i] = INFINITY;  // fewer than k finite distances
    hsml_progress(n);
  }
  double h = (double)(Hmax / FIRST_RADIUS_DIVISOR);
  for (int i = 0; i < n; i++) {
    if (Hsml[i] != 0) continue;
    h *= 1.1;
    Hsml[i] = hsml_from_kth(kth[i], (float)h);
    h = (double)Hsml[i];
  }
  putchar('\n');
  free(kth);
  return true;
}

// Gives every particle whose smoothing length is zero the distance to its
// DesDensNgb-th neighbour; the radius tried first is carried from the
// previous searched particle, a spatial neighbour along the curve. The
// parallel pass gives bit for bit the results of the plain one, which
// remains for when the parallel pass's scratch cannot be had.
void determine_hsml(void) {
  if (NumPart > 1 && determine_hsml_parallel()) return;
  determine_hsml_sequential();
}

// ---------------------------------------------------------------------------
// Image stage: camera frame, projection, deposition into the depth grid,
// slice normalisation and attenuated ray integration.

// Scales vec to unit length; squares summed in float, root and quotients in
// double.
void normalize_vector_float(float *vec) {
  float s = (vec[0] * vec[0] + vec[1] * vec[1]) + vec[2] * vec[2];
  double dLength = sqrt((double)s);
  for (int k = 0; k < 3; k++) vec[k] = (float)((double)vec[k] / dLength);
}

void normalize_vector_double(double *vec) {
  double dLength = sqrt((vec[0] * vec[0] + vec[1] * vec[1]) + vec[2] * vec[2]);
  printf("NVD: Length=%g\n", dLength);
  for (int k = 0; k < 3; k++) vec[k] /= dLength;
}

float *TempMap;
float *TempQuantity;
column_lock *ColumnLocks;
static void *ColumnLocksBlock;

static double squared_length(const double *v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

// Builds the unit CamDir (in the host's array) and the image axes.
static void camera_frame(double *epsX, double *epsY) {
  printf("CamPos set to [%g, %g, %g]\n", (double)CamPos[0], (double)CamPos[1], (double)CamPos[2]);
  printf("ACD[0] = %g, ACD[1] = %g, ACD[2] = %g", fabs((double)CamDir[0]), fabs((double)CamDir[1]),
         fabs((double)CamDir[2]));

  if (fabs((double)CamDir[0]) < NULL_DIRECTION && fabs((double)CamDir[1]) < NULL_DIRECTION &&
      fabs((double)CamDir[2]) < NULL_DIRECTION) {
    printf("... CamDir set to [%g, %g, %g], recalculating...\n", (double)CamDir[0], (double)CamDir[1],
           (double)CamDir[2]);
    double theta = (double)CamAngle[0], phi = (double)CamAngle[1];
    CamDir[0] = (float)(-sin(theta) * cos(phi));
    CamDir[1] = (float)(-sin(theta) * sin(phi));
    CamDir[2] = -cosf(CamAngle[0]);
    printf("    CamDir recalculated as [%g, %g, %g] from theta=%g, phi=%g\n", (double)CamDir[0],
           (double)CamDir[1], (double)CamDir[2], theta, phi);
  } else {
    normalize_vector_float(CamDir);
  }

  double epsXDash[3], epsYDash[3];
  float c0 = CamDir[0], c1 = CamDir[1], c2 = CamDir[2];
  if ((double)c1 < -POLE) {
    epsYDash[0] = 0; epsYDash[1] = 0; epsYDash[2] = 1;
    epsXDash[0] = 1; epsXDash[1] = 0; epsXDash[2] = 0;
  } else if ((double)c1 > POLE) {
    epsYDash[0] = 0; epsYDash[1] = 0; epsYDash[2] = -1;
    epsXDash[0] = 1; epsXDash[1] = 0; epsXDash[2] = 0;
  } else {
    epsYDash[0] = (double)(-(c0 * c1));
    epsYDash[1] = 1.0 - (double)(c1 * c1);
    epsYDash[2] = (double)(-(c1 * c2));
    printf("epsYDash^2=%g\n", squared_length(epsYDash));
    normalize_vector_double(epsYDash);
    printf("After normalization: epsYDash^2=%g\n", squared_length(epsYDash));
    double d0 = c0, d1 = c1, d2 = c2;
    epsXDash[0] = d1 * epsYDash[2] - d2 * epsYDash[1];
    epsXDash[1] = d2 * epsYDash[0] - d0 * epsYDash[2];
    epsXDash[2] = d0 * epsYDash[1] - d1 * epsYDash[0];
    double dLTemp = squared_length(epsXDash);
    if (dLTemp > 1.01 || dLTemp < 0.99) {
      printf("Unexpected value of EpsXDash^2=%g. Terminating.\n", dLTemp);
      printf("CamDir^2=%g, epsYDash^2=%g, epsYDash=[%g, %g, %g]\n", (double)((c0 * c0 + c1 * c1) + c2 * c2),
             squared_length(epsYDash), epsYDash[0], epsYDash[1], epsYDash[2]);
      fflush(stdout);
      exit(VTX_EXIT_CAMERA);
    }
  }

  printf("CamAngle = [%g, %g, %g]\n", (double)CamAngle[0], (double)CamAngle[1], (double)CamAngle[2]);
  printf("Preliminary basis vectors determined as [%g, %g, %g], [%g, %g, %g], [%g, %g, %g]\n", epsXDash[0],
         epsXDash[1], epsXDash[2], epsYDash[0], epsYDash[1], epsYDash[2], (double)CamDir[0], (double)CamDir[1],
         (double)CamDir[2]);

  double sinrho, cosrho;
  sincos((double)CamAngle[2], &sinrho, &cosrho);
  for (int k = 0; k < 3; k++) {
    epsX[k] = cosrho * epsXDash[k] + sinrho * epsYDash[k];
    epsY[k] = cosrho * epsYDash[k] - sinrho * epsXDash[k];
  }

  printf("CamAngle = [%g, %g, %g]\n", (double)CamAngle[0], (double)CamAngle[1], (double)CamAngle[2]);
  printf("Basis vectors determined as [%g, %g, %g], [%g, %g, %g]\n", epsX[0], epsX[1], epsX[2], epsY[0], epsY[1],
         epsY[2]);
}

// Decimal digits of v (the products of three ints need more than 64 bits).
static const char *int128_text(__int128 v, char *buf, size_t size) {
  char *p = buf + size;
  *--p = 0;
  bool negative = v < 0;
  unsigned __int128 u = negative ? -(unsigned __int128)v : (unsigned __int128)v;
  do {
    *--p = (char)('0' + (int)(u % 10));
    u /= 10;
  } while (u);
  if (negative) *--p = '-';
  return p;
}

// Every grid and image index is an int: refuse sizes whose products leave
// the int range, before anything is written. The products are formed in 128
// bits, where three ints cannot overflow.
static void check_grid_size(void) {
  __int128 cells = (__int128)Xpixels * Ypixels * Zpixels;
  __int128 outputs = (__int128)2 * Xpixels * Ypixels;
  if (cells > INT_MAX || cells < -INT_MAX || outputs > INT_MAX || outputs < -INT_MAX) {
    char cbuf[48], obuf[48];
    printf("Image of %d x %d pixels and %d slices is too large: Xpixels*Ypixels*Zpixels = %s and "
           "2*Xpixels*Ypixels = %s must fit an int. Terminating.\n",
           Xpixels, Ypixels, Zpixels, int128_text(cells, cbuf, sizeof cbuf),
           int128_text(outputs, obuf, sizeof obuf));
    fflush(stdout);
    exit(VTX_EXIT_GRID_TOO_LARGE);
  }
}

// A perspective view needs half-angles below pi/2: at pi/2 and beyond the
// tangent is infinite or negative, so that particles behind the camera would
// be drawn and those in front lost. A NaN half-angle selects no projection.
static void check_field_of_view(void) {
  const double fx = (double)CamFOV[0], fy = (double)CamFOV[1];
  bool perspective = fx > PERSPECTIVE_THRESHOLD;
  if (fx == fx && (!perspective || (fx < M_PI_2 && fabs(fy) < M_PI_2))) return;
  printf("CamFOV = [%g, %g]: field-of-view half-angles must be numbers below pi/2 (in radians) for a "
         "perspective view. Terminating.\n",
         fx, fy);
  fflush(stdout);
  exit(VTX_EXIT_BAD_FOV);
}

static void projection_setup(map_projection *pr) {
  if ((double)CamFOV[0] > PERSPECTIVE_THRESHOLD) {
    pr->flagPerspective = 1;
    pr->xMaxRef = tan((double)CamFOV[0]);
    pr->yMaxRef = tan((double)CamFOV[1]);
    pr->pixSizeRel = pr->xMaxRef * pr->xMaxRef / (double)Xpixels / (double)Xpixels;
    printf("Perspectivic projection (FOV=%g/%g), nX=%d, nY=%d\n", (double)CamFOV[0], (double)CamFOV[1], Xpixels,
           Ypixels);
  } else {
    pr->flagPerspective = 0;
    pr->pixelsize_all = (double)(Xmax - Xmin) / (double)Xpixels;
    pr->hmin_all = HMIN_MARGIN * pr->pixelsize_all * 0.5;
    printf("Orthogonal projection, nX=%d, nY=%d, X=[%g, %g], Y=[%g, %g], pixsize=%g, hmin_all=%g\n", Xpixels,
           Ypixels, (double)Xmin, (double)Xmax, (double)Ymin, (double)Ymax, pr->pixelsize_all, pr->hmin_all);
  }
  pr->hmax = (double)Hmax;
  printf("Hmax=%g\n", pr->hmax);
}

// The blocks the grid arrays lie in (a large array starts on a huge-page
// boundary inside its block, so that huge pages back all of it).
static void *GridBlocks[2];

static float *allocate_grid_array(const char *name, int cells, void **block) {
  // A grid without cells still gets a valid block; nothing is written to it.
  size_t bytes = (size_t)(cells > 0 ? cells : 1) * sizeof(float);
  const size_t pad = bytes >= 2 * HUGE_PAGE_BYTES ? (size_t)HUGE_PAGE_BYTES : 0;
  *block = allocate_or_exit(bytes + pad, VTX_EXIT_ALLOC_GRID,
                            "Failed to allocate the depth grid: %s needs %zu bytes. Terminating.\n", name, bytes);
  if (!pad) return (float *)*block;
  float *grid = (float *)(((uintptr_t)*block + pad - 1) & ~(uintptr_t)(pad - 1));
  advise_huge_pages(grid, bytes);
  return grid;
}

static void clear_depth_grid(void) {
#pragma omp parallel for schedule(static)
  for (int ix = 0; ix < Xpixels; ix++)
    for (int iz = 0; iz < Zpixels; iz++)
      for (int iy = 0; iy < Ypixels; iy++) {
        TempMap[grid_cell(ix, iy, iz)] = 0;
        TempQuantity[grid_cell(ix, iy, iz)] = 0;
      }
}

static void deposit_particles(const map_projection *pr) {
  int numPart = NumPart;
  const int step = progress_step();
  ColumnLocks = nullptr;
  ColumnLocksBlock = nullptr;
  const deposit_forms forms = forms_of(deposit_simd_form());
  const int nthreads = omp_get_max_threads();
  // The team in tiles clears the grid itself, beside its first placing.
  if (nthreads > 1 && !DepositLocked && Xpixels > 0 && Ypixels > 0 && Zpixels > 0 &&
      deposit_tiled(pr, forms, nthreads, step))
    return;
  clear_depth_grid();
  if (nthreads > 1 && Xpixels > 0) {
    ColumnLocksBlock = MallocFunc(sizeof(column_lock) * ((size_t)Xpixels + 1));
    if (ColumnLocksBlock) {
      ColumnLocks = (column_lock *)(((uintptr_t)ColumnLocksBlock + 63) & ~(uintptr_t)63);
      for (int ix = 0; ix < Xpixels; ix++) ColumnLocks[ix].held = 0;
    }
  }
#pragma omp parallel
  {
    int sharing = omp_get_num_threads() == 1 ? GRID_ALONE : ColumnLocks ? GRID_COLUMN_LOCKS : GRID_ATOMIC;
    deposit_scratch *scratch = DepositPlain ? nullptr : (deposit_scratch *)MallocFunc(sizeof(deposit_scratch));
#pragma omp for schedule(static, 1)
    for (int n = 0; n < numPart; n++) {
      if (n % step == 0) {
        printf(".");
        fflush(stdout);
      }
      particle_footprint fp;
      if (!place_particle(n, pr, &fp)) continue;
      deposit_footprint(&fp, scratch, sharing, forms);
    }
    free(scratch);
  }
  free(ColumnLocksBlock);
  ColumnLocks = nullptr;
  ColumnLocksBlock = nullptr;
}

// A cell's quantity as the mean weighted by its deposited weight.
static inline float slice_quantity(float map, float quant) { return map > 0 ? quant / map : quant; }

// Attenuation factor of a slice. A non-positive Tau is the opaque limit
// Tau -> 0+: a slice with positive weight hides everything behind it.
static inline double slice_alpha(double mass_per_ray_sq) {
  if (Tau > 0 || Tau != Tau) return exp(-mass_per_ray_sq / (double)Tau);
  return mass_per_ray_sq > 0 ? 0.0 : 1.0;
}

// Each pixel's column is integrated from column index 0 upwards as written,
// each cell's quantity normalised as it is read (one pass over the grid);
// the pixels of one x index are taken a block at a time, slice by slice, so
// that every slice plane is read in storage order.
enum { RAY_BLOCK = 256 };

static void integrate_rays(int flagPerspective) {
#pragma omp parallel for schedule(static)
  for (int iix = 0; iix < Xpixels; iix++)
    for (int iy0 = 0; iy0 < Ypixels; iy0 += RAY_BLOCK) {
      const int nb = Ypixels - iy0 < RAY_BLOCK ? Ypixels - iy0 : RAY_BLOCK;
      double ValMap[RAY_BLOCK], ValMapAll[RAY_BLOCK], ValQuant[RAY_BLOCK], ValQuantAll[RAY_BLOCK];
      for (int b = 0; b < nb; b++) ValMap[b] = ValMapAll[b] = ValQuant[b] = ValQuantAll[b] = 0;
      if (Zpixels >= 1) {
        for (int ilev = 0; ilev < Zpixels; ilev++) {
          const float *map = TempMap + grid_cell(iix, iy0, ilev), *quant = TempQuantity + grid_cell(iix, iy0, ilev);
          double lev_zeta = 0;
          if (flagPerspective) lev_zeta = ((Zpixels - 1 - ilev) + 0.5) * (double)(Zmax - Zmin) / Zpixels;
          for (int b = 0; b < nb; b++) {
            double currWeight = (double)map[b];
            double currQuant = (double)slice_quantity(map[b], quant[b]);
            ValMapAll[b] += currWeight;
            ValQuantAll[b] += currQuant * currWeight;
            double mass_per_ray_sq = currWeight;
            if (flagPerspective) mass_per_ray_sq = currWeight * lev_zeta * lev_zeta;
            // An empty slice dims nothing at any Tau, also where an infinite or
            // NaN depth range makes its depth (and 0 times it) NaN.
            double alpha = currWeight == 0 ? 1.0 : slice_alpha(mass_per_ray_sq);
            ValMap[b] = ValMap[b] * alpha + currWeight;
            ValQuant[b] = ValQuant[b] * alpha + currQuant * currWeight;
          }
        }
        for (int b = 0; b < nb; b++) {
          if (ValMap[b] > 0) ValQuant[b] = ValQuant[b] / ValMap[b];
          if (ValMapAll[b] > 0) ValQuantAll[b] = ValQuantAll[b] / ValMapAll[b];
        }
      }
      for (int b = 0; b < nb; b++) {
        int k = iix * Ypixels + iy0 + b;
        Value[2 * k] = (float)ValMap[b];
        Value[2 * k + 1] = (float)ValMapAll[b];
        ValueQuantity[2 * k] = (float)ValQuant[b];
        ValueQuantity[2 * k + 1] = (float)ValQuantAll[b];
      }
    }
}

void make_map(void) {
  check_grid_size();
  check_field_of_view();

  map_projection pr = {};
  camera_frame(pr.epsX, pr.epsY);
  projection_setup(&pr);

  double dStartParticles = get_wall_time();
  // Pixel counts below one make a grid without cells.
  int cells = (Xpixels > 0 && Ypixels > 0 && Zpixels > 0) ? Xpixels * Ypixels * Zpixels : 0;
  printf("Setting up temporary arrays with %d elements...\n", cells);
  TempMap = allocate_grid_array("TempMap", cells, &GridBlocks[0]);
  TempQuantity = allocate_grid_array("TempQuantity", cells, &GridBlocks[1]);
  // The outputs are not cleared: the integration writes every element. The
  // grid is cleared by the deposition.
  double dEndTime = get_wall_time();
  printf("...done in %g sec.\n", dEndTime - dStartParticles);

  deposit_particles(&pr);
  printf("\n");
  double dEndParticles = get_wall_time();
  printf("Projecting to pixel grid took %g sec.\n", dEndParticles - dStartParticles);

  printf("Performing ray tracing...\n");
  double dStartRT = get_wall_time();
  integrate_rays(pr.flagPerspective);
  double dEndRT = get_wall_time();
  printf("...ray tracing took %g sec.\n", dEndRT - dStartRT);

  free(GridBlocks[0]);
  free(GridBlocks[1]);
  GridBlocks[0] = GridBlocks[1] = nullptr;
  TempMap = TempQuantity = nullptr;
  printf("Done generating SPH image.\n");
  fflush(stdout);
}

// Entry point, smoothing-length pass and image maker.
#include <sched.h>
#include <sys/time.h>

#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>
#include <omp.h>

#include "allvars.h"
#include "proto.h"
#include "vantorix.h"

double get_wall_time(void) {
  struct timeval t;
  if (gettimeofday(&t, nullptr) != 0) return 0.0;
  return (double)t.tv_sec + (double)t.tv_usec * 1e-6;
}

void *allocate_or_exit(size_t bytes, int status, const char *format, ...) {
  void *p = MallocFunc(bytes);
  if (p || bytes == 0) return p;
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
  exit(status);
}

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
#pragma omp parallel for schedule(static) reduction(min : lo[:3]) reduction(max : hi[:3])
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
  double h = (double)(Hmax / 100.0f);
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

// First radius for a block's speculative chain: half the side of the
// smallest node around the block's first searched particle that holds
// DesDensNgb particles. Any radius gives a correct chain; a good one only
// saves work.
static float hsml_block_guess(int lo, int hi) {
  int i = lo;
  while (i < hi && Hsml[i] != 0) i++;
  return i == hi ? 0.0f : tree_half_side_holding(i, DesDensNgb);
}

static inline bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// The carried-radius chain over particles lo..hi-1, starting from radius
// `guess` for the first searched one; results go to out[].
static void hsml_chain(int lo, int hi, float guess, float *out, float *heap) {
  bool started = false;
  double h = 0;
  for (int i = lo; i < hi; i++) {
    if (Hsml[i] != 0) continue;
    if (started) {
      h *= 1.1;
      guess = (float)h;
    }
    started = true;
    out[i] = ngb_treefind_private(P[i].Pos, DesDensNgb, guess, heap);
    h = (double)out[i];
  }
}

// Replays the true chain over one block whose speculative results are in
// guessed[]: search again with the true radius until a result equals the
// speculative one bit for bit; from there on both chains carry the same
// radius, so the remaining speculative results are the true ones.
static void hsml_replay_block(int lo, int hi, const float *guessed, double *h, int step, float *heap) {
  bool synced = false;
  for (int i = lo; i < hi; i++) {
    hsml_progress_mark(i, step);
    if (Hsml[i] != 0) continue;
    *h *= 1.1;
    float r = guessed[i];
    if (!synced) {
      r = ngb_treefind_private(P[i].Pos, DesDensNgb, (float)*h, heap);
      synced = same_bits(r, guessed[i]);
    }
    Hsml[i] = r;
    *h = (double)r;
  }
}

// The same results as determine_hsml_sequential, in parallel. A result
// depends on the chain only through its first radius. The particles are cut
// into blocks; threads run the chain through whole blocks, each block
// starting from a guess of its own (speculation), and the true chain is
// replayed over the finished blocks in order, by one thread at a time, as
// they become available; usually the first search of a block already
// agrees. The replay prints the progress marks. Returns false, having
// printed nothing, when its scratch cannot be allocated.
static bool determine_hsml_parallel(int nthreads) {
  const int n = NumPart;
  int block = n / (nthreads * 64);
  if (block < 1) block = 1;
  if (block > 4096) block = 4096;
  const int nblocks = (n + block - 1) / block;
  const size_t heapsize = DesDensNgb <= n ? (size_t)DesDensNgb : 0;

  float *guessed = (float *)MallocFunc(sizeof(float) * (size_t)n);
  float *heaps = (float *)MallocFunc(sizeof(float) * (heapsize * nthreads + 1));
  char *finished = (char *)MallocFunc((size_t)nblocks);
  if (!guessed || !heaps || !finished) {
    free(guessed);
    free(heaps);
    free(finished);
    return false;
  }
  memset(finished, 0, (size_t)nblocks);
  tree_walk_order_build();  // without it, the search walks the node store

  const int step = progress_step();
  double h = (double)(Hmax / 100.0f);  // the true chain's radius
  int replayed = 0;                    // blocks replayed so far
  bool replaying = false;              // a thread is replaying

#pragma omp parallel num_threads(nthreads)
  {
    float *heap = heaps + heapsize * omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
    for (int b = 0; b < nblocks; b++) {
      const int lo = b * block, hi = lo + block < n ? lo + block : n;
      hsml_chain(lo, hi, hsml_block_guess(lo, hi), guessed, heap);
      bool replayer = false;
#pragma omp critical(hsml_replay)
      {
        finished[b] = 1;
        if (!replaying) replaying = replayer = true;
      }
      while (replayer) {
        int next = -1;
#pragma omp critical(hsml_replay)
        {
          if (replayed < nblocks && finished[replayed])
            next = replayed;
          else
            replaying = replayer = false;
        }
        if (next < 0) break;
        const int rlo = next * block, rhi = rlo + block < n ? rlo + block : n;
        hsml_replay_block(rlo, rhi, guessed, &h, step, heap);
#pragma omp critical(hsml_replay)
        replayed++;
      }
    }
  }
  putchar('\n');
  tree_walk_order_free();
  free(finished);
  free(heaps);
  free(guessed);
  return true;
}

// Gives every particle whose smoothing length is zero the distance to its
// DesDensNgb-th neighbour; the radius tried first is carried from the
// previous searched particle, a spatial neighbour along the curve. The
// parallel pass gives bit for bit the results of the plain one, which
// remains for when the parallel pass's scratch cannot be had.
void determine_hsml(void) {
  if (NumPart > 1 && determine_hsml_parallel(omp_get_max_threads())) return;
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

// The depth grid, alive only inside make_map.
static float *TempMap;
static float *TempQuantity;

// Everything the parallel phases read besides the run state; written before
// the first parallel loop, read only inside them.
struct map_projection {
  double epsX[3], epsY[3];
  int flagPerspective;
  double hmax;
  double pixelsize_all, hmin_all;           // orthographic
  double xMaxRef, yMaxRef, pixSizeRel;      // perspective
};

static double squared_length(const double *v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

// Builds the unit CamDir (in the host's array) and the image axes.
static void camera_frame(double *epsX, double *epsY) {
  printf("CamPos set to [%g, %g, %g]\n", (double)CamPos[0], (double)CamPos[1], (double)CamPos[2]);
  printf("ACD[0] = %g, ACD[1] = %g, ACD[2] = %g", fabs((double)CamDir[0]), fabs((double)CamDir[1]),
         fabs((double)CamDir[2]));

  if (fabs((double)CamDir[0]) < 0.001 && fabs((double)CamDir[1]) < 0.001 && fabs((double)CamDir[2]) < 0.001) {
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
  if ((double)c1 < -0.9999) {
    epsYDash[0] = 0; epsYDash[1] = 0; epsYDash[2] = 1;
    epsXDash[0] = 1; epsXDash[1] = 0; epsXDash[2] = 0;
  } else if ((double)c1 > 0.9999) {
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
  bool perspective = fx > 0.001;
  if (fx == fx && (!perspective || (fx < M_PI_2 && fabs(fy) < M_PI_2))) return;
  printf("CamFOV = [%g, %g]: field-of-view half-angles must be numbers below pi/2 (in radians) for a "
         "perspective view. Terminating.\n",
         fx, fy);
  fflush(stdout);
  exit(VTX_EXIT_BAD_FOV);
}

static void projection_setup(map_projection *pr) {
  if ((double)CamFOV[0] > 0.001) {
    pr->flagPerspective = 1;
    pr->xMaxRef = tan((double)CamFOV[0]);
    pr->yMaxRef = tan((double)CamFOV[1]);
    pr->pixSizeRel = pr->xMaxRef * pr->xMaxRef / (double)Xpixels / (double)Xpixels;
    printf("Perspectivic projection (FOV=%g/%g), nX=%d, nY=%d\n", (double)CamFOV[0], (double)CamFOV[1], Xpixels,
           Ypixels);
  } else {
    pr->flagPerspective = 0;
    pr->pixelsize_all = (double)(Xmax - Xmin) / (double)Xpixels;
    pr->hmin_all = 1.001 * pr->pixelsize_all * 0.5;
    printf("Orthogonal projection, nX=%d, nY=%d, X=[%g, %g], Y=[%g, %g], pixsize=%g, hmin_all=%g\n", Xpixels,
           Ypixels, (double)Xmin, (double)Xmax, (double)Ymin, (double)Ymax, pr->pixelsize_all, pr->hmin_all);
  }
  pr->hmax = (double)Hmax;
  printf("Hmax=%g\n", pr->hmax);
}

static float *allocate_grid_array(const char *name, int cells) {
  // A grid without cells still gets a valid block; nothing is written to it.
  size_t bytes = (size_t)(cells > 0 ? cells : 1) * sizeof(float);
  return (float *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_GRID,
                                   "Failed to allocate the depth grid: %s needs %zu bytes. Terminating.\n", name,
                                   bytes);
}

// Cell of pixel (ix, iy) at column index iz. The grid is held slice by
// slice: a footprint row of one slice is then one contiguous run, whatever
// Zpixels; the integration reads a pixel's column with the plane stride.
static inline int grid_cell(int ix, int iy, int iz) { return (iz * Xpixels + ix) * Ypixels + iy; }

static void clear_depth_grid(void) {
#pragma omp parallel for schedule(static)
  for (int ix = 0; ix < Xpixels; ix++)
    for (int iz = 0; iz < Zpixels; iz++)
      for (int iy = 0; iy < Ypixels; iy++) {
        TempMap[grid_cell(ix, iy, iz)] = 0;
        TempQuantity[grid_cell(ix, iy, iz)] = 0;
      }
}

static void clear_outputs(void) {
#pragma omp parallel for schedule(static)
  for (int ix = 0; ix < Xpixels; ix++)
    for (int iy = 0; iy < Ypixels; iy++) {
      int k = 2 * (ix * Ypixels + iy);
      Value[k] = Value[k + 1] = 0;
      ValueQuantity[k] = ValueQuantity[k + 1] = 0;
    }
}

// Cubic-spline kernel without its 1/h^3 factor, u = r/h in [0, 1).
static inline double kernel_wk(double u) {
  if (u < 0.5) return ((u - 1) * KERNEL_INNER * u) * u + KERNEL_CENTRE;
  return KERNEL_OUTER * (1 - u) * (1 - u) * (1 - u);
}

// Truncates toward zero, saturating at the int range (the value is never NaN).
static int trunc_to_int(double d) {
  if (d >= 2147483648.0) return INT_MAX;
  if (d <= -2147483649.0) return INT_MIN;
  return (int)d;
}

// A footprint bound is usable when it and its neighbour are ints, so that the
// inclusive pixel loops end; NaN fails too.
static bool footprint_bound_ok(double b) { return b >= -2147483646.0 && b <= 2147483646.0; }

// One particle's placement: everything the two deposition loops need.
struct particle_footprint {
  int iz;
  double pos0, pos1, h, h2, pixweight;
  int minxpix, maxxpix, minypix, maxypix;      // unclipped, inclusive
  int minxpixF, maxxpixF, minypixF, maxypixF;  // clipped to the image
  double mass, massQuantity;
};

// Places particle n; false when it is skipped before its footprint is summed.
static bool place_particle(int n, const map_projection *pr, particle_footprint *fp) {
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
    xMinCurr = -pr->xMaxRef * zeta;
    yMinCurr = -pr->yMaxRef * zeta;
    pixelsize = 2 * pr->xMaxRef * zeta / Xpixels;
    hmin = 1.001 * pixelsize * 0.5;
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
static column_lock *ColumnLocks;
static void *ColumnLocksBlock;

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
static void add_row(int ix, int cell, const float *dm, const float *dq, int n, int sharing) {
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

static bool footprint_is_wide(const particle_footprint *fp) {
  return (long long)fp->maxxpix - fp->minxpix + 1 > FOOTPRINT_SUM_WIDTH ||
         (long long)fp->maxypix - fp->minypix + 1 > FOOTPRINT_SUM_WIDTH;
}

// The kernel over the plane, for a support radius of h pixels: h^2 times
// 2 pi (KERNEL_CENTRE/8 + 3/320 (KERNEL_OUTER - KERNEL_INNER)), 1.4 h^2 for
// the exact coefficients. The sum over pixel centres differs from it by a
// relative amount falling as about h^-5: below 1e-13 from h = 512 on, far
// inside the rounding of the pixel-by-pixel sum itself.
double kernel_plane_sum(double h) {
  const double per_h2 = 2 * M_PI * (KERNEL_CENTRE / 8 + 3.0 / 320.0 * (KERNEL_OUTER - KERNEL_INNER));
  return per_h2 * h * h;
}

static double footprint_sum(const particle_footprint *fp) {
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
static void deposit_footprint_plain(const particle_footprint *fp, int sharing) {
  const double pos0 = fp->pos0, pos1 = fp->pos1, h = fp->h, h2 = fp->h2;
  double sum = footprint_sum(fp);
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

// Per-thread scratch of the fast deposition; fixed sizes, independent of the
// image. A footprint too tall for it is deposited the plain way.
enum { DEPOSIT_ROWS = 1024, DEPOSIT_CACHE = 65536 };
struct deposit_scratch {
  double dy2[DEPOSIT_ROWS];   // (iy + 0.5 - pos1)^2 over the unclipped height
  double row[DEPOSIT_ROWS];   // kernel values of one footprint row, -1 outside
  double cache[DEPOSIT_CACHE];  // rows of the clipped footprint, if it fits
  float dm[DEPOSIT_ROWS], dq[DEPOSIT_ROWS];  // one row's contributions
};

// Kernel values of one footprint row, several pixels at a time: each lane
// does exactly the operations of the plain loop (r2 = dx^2 + dy^2, the test
// r2 < h2, u = sqrt(r2) / h, the polynomial of its half), and division and
// square root are correctly rounded at every width, so the values are the
// same bits. Pixels outside the kernel get -1. One form per vector width;
// the wider ones are compiled for their instruction sets only and chosen at
// run time (deposit_simd_form).
static void kernel_row_tail(int j, double dx2, const double *dy2, int n, double h, double h2, double *out) {
  for (; j < n; j++) {
    double r2 = dx2 + dy2[j];
    out[j] = r2 < h2 ? kernel_wk(sqrt(r2) / h) : -1.0;
  }
}

static void kernel_row_sse2(double dx2, const double *dy2, int n, double h, double h2, double *out) {
  const __m128d vdx2 = _mm_set1_pd(dx2), vh = _mm_set1_pd(h), vh2 = _mm_set1_pd(h2);
  const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5), minus1 = _mm_set1_pd(-1.0);
  const __m128d k0 = _mm_set1_pd(KERNEL_CENTRE), k1 = _mm_set1_pd(KERNEL_INNER),
                k2 = _mm_set1_pd(KERNEL_OUTER);
  int j = 0;
  for (; j + 2 <= n; j += 2) {
    __m128d r2 = _mm_add_pd(vdx2, _mm_loadu_pd(dy2 + j));
    __m128d inside = _mm_cmplt_pd(r2, vh2);
    __m128d u = _mm_div_pd(_mm_sqrt_pd(r2), vh);
    __m128d wi = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_sub_pd(u, one), k1), u), u), k0);
    __m128d om = _mm_sub_pd(one, u);
    __m128d wo = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(k2, om), om), om);
    __m128d lower = _mm_cmplt_pd(u, half);
    __m128d w = _mm_or_pd(_mm_and_pd(lower, wi), _mm_andnot_pd(lower, wo));
    _mm_storeu_pd(out + j, _mm_or_pd(_mm_and_pd(inside, w), _mm_andnot_pd(inside, minus1)));
  }
  kernel_row_tail(j, dx2, dy2, n, h, h2, out);
}

// The compiler's vector headers trip a false uninitialised-value warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx2"))) static void kernel_row_avx2(double dx2, const double *dy2, int n, double h,
                                                            double h2, double *out) {
  const __m256d vdx2 = _mm256_set1_pd(dx2), vh = _mm256_set1_pd(h), vh2 = _mm256_set1_pd(h2);
  const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5), minus1 = _mm256_set1_pd(-1.0);
  const __m256d k0 = _mm256_set1_pd(KERNEL_CENTRE), k1 = _mm256_set1_pd(KERNEL_INNER),
                k2 = _mm256_set1_pd(KERNEL_OUTER);
  // The last partial vector loads and stores only the lanes of the row.
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  for (int j = 0; j < n; j += 4) {
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - j), lane);
    __m256d r2 = _mm256_add_pd(vdx2, _mm256_maskload_pd(dy2 + j, live));
    __m256d inside = _mm256_cmp_pd(r2, vh2, _CMP_LT_OQ);
    __m256d u = _mm256_div_pd(_mm256_sqrt_pd(r2), vh);
    __m256d wi = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(u, one), k1), u), u), k0);
    __m256d om = _mm256_sub_pd(one, u);
    __m256d wo = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(k2, om), om), om);
    __m256d w = _mm256_blendv_pd(wo, wi, _mm256_cmp_pd(u, half, _CMP_LT_OQ));
    _mm256_maskstore_pd(out + j, live, _mm256_blendv_pd(minus1, w, inside));
  }
}

__attribute__((target("avx512f,avx512vl"))) static void kernel_row_avx512(double dx2, const double *dy2, int n, double h,
                                                                 double h2, double *out) {
  const __m512d vdx2 = _mm512_set1_pd(dx2), vh = _mm512_set1_pd(h), vh2 = _mm512_set1_pd(h2);
  const __m512d one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5), minus1 = _mm512_set1_pd(-1.0);
  const __m512d k0 = _mm512_set1_pd(KERNEL_CENTRE), k1 = _mm512_set1_pd(KERNEL_INNER),
                k2 = _mm512_set1_pd(KERNEL_OUTER);
  for (int j = 0; j < n; j += 8) {
    const __mmask8 live = n - j >= 8 ? 0xff : (__mmask8)((1u << (n - j)) - 1);
    __m512d r2 = _mm512_add_pd(vdx2, _mm512_maskz_loadu_pd(live, dy2 + j));
    __mmask8 inside = _mm512_cmp_pd_mask(r2, vh2, _CMP_LT_OQ);
    __m512d u = _mm512_div_pd(_mm512_sqrt_pd(r2), vh);
    __m512d wi = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_sub_pd(u, one), k1), u), u), k0);
    __m512d om = _mm512_sub_pd(one, u);
    __m512d wo = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(k2, om), om), om);
    __m512d w = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(u, half, _CMP_LT_OQ), wo, wi);
    _mm512_mask_storeu_pd(out + j, live, _mm512_mask_blend_pd(inside, minus1, w));
  }
}

// One row's deposits from its kernel values w (-1 outside the kernel, which
// deposits +0): dm = mass * w / sum / pixweight and dq the same with the
// mass-quantity, left to right as written, rounded to float.
static void row_deposits_sse2(const double *w, int n, double mass, double massQuantity, double sum,
                              double pixweight, float *dm, float *dq) {
  const __m128d m = _mm_set_pd(massQuantity, mass), vsum = _mm_set1_pd(sum), vpw = _mm_set1_pd(pixweight);
  for (int j = 0; j < n; j++) {
    if (w[j] < 0) {
      dm[j] = dq[j] = 0.0f;
      continue;
    }
    __m128d d = _mm_div_pd(_mm_div_pd(_mm_mul_pd(m, _mm_set1_pd(w[j])), vsum), vpw);
    float f[4];
    _mm_storeu_ps(f, _mm_cvtpd_ps(d));
    dm[j] = f[0];
    dq[j] = f[1];
  }
}

__attribute__((target("avx2"))) static void row_deposits_avx2(const double *w, int n, double mass,
                                                              double massQuantity, double sum, double pixweight,
                                                              float *dm, float *dq) {
  const __m256d m = _mm256_set1_pd(mass), mq = _mm256_set1_pd(massQuantity), vsum = _mm256_set1_pd(sum),
                vpw = _mm256_set1_pd(pixweight), zero = _mm256_setzero_pd();
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  for (int j = 0; j < n; j += 4) {
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - j), lane);
    const __m128i live4 = _mm_cmpgt_epi32(_mm_set1_epi32(n - j), _mm_set_epi32(3, 2, 1, 0));
    __m256d wv = _mm256_maskload_pd(w + j, live);
    __m256d outside = _mm256_cmp_pd(wv, zero, _CMP_LT_OQ);
    __m256d a = _mm256_div_pd(_mm256_div_pd(_mm256_mul_pd(m, wv), vsum), vpw);
    __m256d b = _mm256_div_pd(_mm256_div_pd(_mm256_mul_pd(mq, wv), vsum), vpw);
    _mm_maskstore_ps(dm + j, live4, _mm256_cvtpd_ps(_mm256_blendv_pd(a, zero, outside)));
    _mm_maskstore_ps(dq + j, live4, _mm256_cvtpd_ps(_mm256_blendv_pd(b, zero, outside)));
  }
}

__attribute__((target("avx512f,avx512vl"))) static void row_deposits_avx512(const double *w, int n, double mass,
                                                                   double massQuantity, double sum,
                                                                   double pixweight, float *dm, float *dq) {
  const __m512d m = _mm512_set1_pd(mass), mq = _mm512_set1_pd(massQuantity), vsum = _mm512_set1_pd(sum),
                vpw = _mm512_set1_pd(pixweight), zero = _mm512_setzero_pd();
  for (int j = 0; j < n; j += 8) {
    const __mmask8 live = n - j >= 8 ? 0xff : (__mmask8)((1u << (n - j)) - 1);
    __m512d wv = _mm512_maskz_loadu_pd(live, w + j);
    __mmask8 inside = _mm512_cmp_pd_mask(wv, zero, _CMP_NLT_UQ);  // not w < 0
    __m512d a = _mm512_maskz_mov_pd(inside, _mm512_div_pd(_mm512_div_pd(_mm512_mul_pd(m, wv), vsum), vpw));
    __m512d b = _mm512_maskz_mov_pd(inside, _mm512_div_pd(_mm512_div_pd(_mm512_mul_pd(mq, wv), vsum), vpw));
    _mm256_mask_storeu_ps(dm + j, live, _mm512_cvtpd_ps(a));
    _mm256_mask_storeu_ps(dq + j, live, _mm512_cvtpd_ps(b));
  }
}

#pragma GCC diagnostic pop

struct deposit_forms {
  void (*kernel_row)(double dx2, const double *dy2, int n, double h, double h2, double *out);
  void (*row_deposits)(const double *w, int n, double mass, double massQuantity, double sum,
                       double pixweight, float *dm, float *dq);
};

static bool simd_form_runs(int form) {
  if (form == VTX_SIMD_AVX512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (form == VTX_SIMD_AVX2) return __builtin_cpu_supports("avx2");
  return form == VTX_SIMD_SSE2;
}

int deposit_simd_form(void) {
  // AVX-512 only on request: no machine it was built on could run it, so it
  // has not been held against the plain form on hardware yet.
  int cap = VTX_SIMD_AVX2;
  if (SimdForm != 0) {
    cap = SimdForm;
  } else if (const char *e = getenv("VANTORIX_SIMD")) {
    if (!strcmp(e, "sse2"))
      cap = VTX_SIMD_SSE2;
    else if (!strcmp(e, "avx2"))
      cap = VTX_SIMD_AVX2;
    else if (!strcmp(e, "avx512"))
      cap = VTX_SIMD_AVX512;
    else if (*e)
      fprintf(stderr, "vantorix: VANTORIX_SIMD=%s is not sse2, avx2 or avx512; ignored\n", e);
  }
  __builtin_cpu_init();
  int form = cap < VTX_SIMD_SSE2 ? VTX_SIMD_SSE2 : cap > VTX_SIMD_AVX512 ? VTX_SIMD_AVX512 : cap;
  while (form > VTX_SIMD_SSE2 && !simd_form_runs(form)) form--;
  return form;
}

static deposit_forms forms_of(int form) {
  if (form == VTX_SIMD_AVX512) return {kernel_row_avx512, row_deposits_avx512};
  if (form == VTX_SIMD_AVX2) return {kernel_row_avx2, row_deposits_avx2};
  return {kernel_row_sse2, row_deposits_sse2};
}

// The plain row forms, and every form by number (0 plain), for the tests.
static void kernel_row_plain(double dx2, const double *dy2, int n, double h, double h2, double *out) {
  kernel_row_tail(0, dx2, dy2, n, h, h2, out);
}

static void row_deposits_plain(const double *w, int n, double mass, double massQuantity, double sum,
                               double pixweight, float *dm, float *dq) {
  for (int j = 0; j < n; j++) {
    dm[j] = w[j] < 0 ? 0.0f : (float)(mass * w[j] / sum / pixweight);
    dq[j] = w[j] < 0 ? 0.0f : (float)(massQuantity * w[j] / sum / pixweight);
  }
}

void kernel_row_form(int form, double dx2, const double *dy2, int n, double h, double h2, double *out) {
  (form ? forms_of(form).kernel_row : kernel_row_plain)(dx2, dy2, n, h, h2, out);
}

void row_deposits_form(int form, const double *w, int n, double mass, double massQuantity, double sum,
                       double pixweight, float *dm, float *dq) {
  (form ? forms_of(form).row_deposits : row_deposits_plain)(w, n, mass, massQuantity, sum, pixweight, dm, dq);
}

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
static void deposit_footprint_fast(const particle_footprint *fp, deposit_scratch *s, int sharing,
                                   const deposit_forms &f) {
  if (fp->iz < 0 || footprint_is_wide(fp)) {
    deposit_footprint_plain(fp, sharing);
    return;
  }
  if (footprint_is_small(fp)) {
    deposit_footprint_small(fp, sharing);
    return;
  }
  const int ny = fp->maxypix - fp->minypix + 1;  // not wide: no overflow
  if (ny > DEPOSIT_ROWS) {
    deposit_footprint_plain(fp, sharing);
    return;
  }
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
  if (sum < 1e-10) return;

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
}

// One particle's deposit by one of the forms.
static inline void deposit_footprint(const particle_footprint *fp, deposit_scratch *scratch, int sharing,
                                     const deposit_forms &forms) {
  if (scratch)
    deposit_footprint_fast(fp, scratch, sharing, forms);
  else
    deposit_footprint_plain(fp, sharing);
}

// Deposition by a team in column bands. The image's columns are cut into
// bands of about equal work; one thread deposits all of a band's particles
// (their footprints cut to the band's columns), in index order, so that
// every cell receives its additions in index order: the image is the
// one-thread image bit for bit, without locks. A particle whose footprint
// spans bands sums its kernel in each. The particles are taken a chunk at
// a time, so that the band lists stay small whatever the particle count.
enum { BAND_CHUNK = 1 << 19, BAND_BINS = 1024, BANDS_PER_THREAD = 4 };

struct band_state {
  int nthreads, nbands, maxbands, nbins;
  int *xlo, *xhi;          // per particle of the chunk: clipped columns (xlo > xhi: none)
  double *cost;            // per particle of the chunk: work estimate
  double *hist;            // nthreads x nbins work per column bin
  int *bound;              // nbands + 1 first columns
  int *count;              // nthreads x nbands, then the offsets into list
  int *start;              // nbands + 1 list offsets
  int *list;               // particle indices, band by band
  int chunk;               // particles a chunk
  int capacity;            // entries of list
  double *bandwork;        // per band
};

static void band_free(band_state *b) {
  free(b->xlo);
  free(b->xhi);
  free(b->cost);
  free(b->hist);
  free(b->bound);
  free(b->count);
  free(b->start);
  free(b->list);
  free(b->bandwork);
}

static bool band_alloc(band_state *b, int nthreads) {
  memset(b, 0, sizeof *b);
  b->nthreads = nthreads;
  b->maxbands = nthreads * BANDS_PER_THREAD < Xpixels ? nthreads * BANDS_PER_THREAD : Xpixels;
  b->nbands = b->maxbands;
  b->nbins = Xpixels < BAND_BINS ? Xpixels : BAND_BINS;
  b->chunk = DepositBandChunk > 0 ? DepositBandChunk : BAND_CHUNK;
  b->capacity = 2 * b->chunk + b->maxbands;  // one particle in every band always fits
  b->xlo = (int *)MallocFunc(sizeof(int) * (size_t)b->chunk);
  b->xhi = (int *)MallocFunc(sizeof(int) * (size_t)b->chunk);
  b->cost = (double *)MallocFunc(sizeof(double) * (size_t)b->chunk);
  b->hist = (double *)MallocFunc(sizeof(double) * (size_t)nthreads * (b->nbins + 1));
  b->bound = (int *)MallocFunc(sizeof(int) * ((size_t)b->maxbands + 1));
  b->count = (int *)MallocFunc(sizeof(int) * (size_t)nthreads * b->maxbands);
  b->start = (int *)MallocFunc(sizeof(int) * ((size_t)b->maxbands + 1));
  b->list = (int *)MallocFunc(sizeof(int) * (size_t)b->capacity);
  b->bandwork = (double *)MallocFunc(sizeof(double) * (size_t)b->maxbands);
  if (b->xlo && b->xhi && b->cost && b->hist && b->bound && b->count && b->start && b->list && b->bandwork)
    return true;
  band_free(b);
  return false;
}

static inline int band_bin(const band_state *b, int col) { return (int)((long long)col * b->nbins / Xpixels); }

// The band holding column col: bound[j] <= col < bound[j + 1].
static inline int band_of(const band_state *b, int col) {
  int lo = 0, hi = b->nbands - 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (b->bound[mid] <= col)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Thread t's share [lo, hi) of n items, in order.
static inline void share(int n, int t, int nt, int *lo, int *hi) {
  *lo = (int)((long long)n * t / nt);
  *hi = (int)((long long)n * (t + 1) / nt);
}

static bool deposit_banded(const map_projection *pr, const deposit_forms &forms, int nthreads) {
  band_state b;
  if (!band_alloc(&b, nthreads)) return false;
  const int numPart = NumPart, step = progress_step();
  deposit_scratch **scratch = (deposit_scratch **)MallocFunc(sizeof(deposit_scratch *) * (size_t)nthreads);
  if (!scratch) {
    band_free(&b);
    return false;
  }
  for (int t = 0; t < nthreads; t++) scratch[t] = nullptr;
  int c0 = 0;
  while (c0 < numPart) {
    int c1 = numPart - c0 < b.chunk ? numPart : c0 + b.chunk;
    // Columns and work of each particle; the work histogram. Here and below
    // share t is a loop index, not a thread's number: the runtime may give
    // fewer threads than asked for (nested or dynamic teams).
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
    for (int t = 0; t < nthreads; t++) {
      double *hist = b.hist + (size_t)t * (b.nbins + 1);  // the last: work times width
      for (int k = 0; k <= b.nbins; k++) hist[k] = 0;
      int lo, hi;
      share(c1 - c0, t, nthreads, &lo, &hi);
      for (int n = c0 + lo; n < c0 + hi; n++) {
        particle_footprint fp;
        int i = n - c0;
        b.xlo[i] = 1;
        b.xhi[i] = 0;
        if (!place_particle(n, pr, &fp) || fp.minypixF > fp.maxypixF || fp.minxpixF > fp.maxxpixF) continue;
        b.xlo[i] = fp.minxpixF;
        b.xhi[i] = fp.maxxpixF;
        // Summing the whole footprint, then depositing the clipped one.
        double nx = (double)fp.maxxpix - fp.minxpix + 1, ny = (double)fp.maxypix - fp.minypix + 1;
        double nxF = (double)fp.maxxpixF - fp.minxpixF + 1, nyF = (double)fp.maxypixF - fp.minypixF + 1;
        b.cost[i] = 8 + (nx * ny < 1e15 ? nx * ny : 1e15) + nxF * nyF;
        hist[band_bin(&b, (int)(((long long)fp.minxpixF + fp.maxxpixF) / 2))] += b.cost[i];
        hist[b.nbins] += b.cost[i] * nx;
      }
    }
    // Bands of about equal work, cut at bin edges, and (the team's size
    // allowing) four times as wide as the footprints that carry the work,
    // so that few footprints are summed in more than one band.
    double total = 0;
    for (int k = 0; k <= b.nbins; k++)
      for (int t = 1; t < nthreads; t++) b.hist[k] += b.hist[(size_t)t * (b.nbins + 1) + k];
    for (int k = 0; k < b.nbins; k++) total += b.hist[k];
    const double width = total > 0 ? b.hist[b.nbins] / total : 1.0;
    const double fit = (double)Xpixels / (4.0 * width);
    b.nbands = fit >= b.maxbands ? b.maxbands : fit <= nthreads ? nthreads : (int)fit;
    if (b.nbands > b.maxbands) b.nbands = b.maxbands;
    b.bound[0] = 0;
    double cum = 0;
    int j = 1;
    for (int k = 0; k < b.nbins && j < b.nbands; k++) {
      cum += b.hist[k];
      while (j < b.nbands && cum >= total * j / b.nbands) {
        int col = (int)(((long long)(k + 1) * Xpixels + b.nbins - 1) / b.nbins);  // first column of bin k + 1
        b.bound[j] = col > b.bound[j - 1] ? col : b.bound[j - 1];
        j++;
      }
    }
    for (; j <= b.nbands; j++) b.bound[j] = Xpixels;
    // List sizes; a chunk whose lists would overflow is shortened.
    for (;;) {
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
      for (int t = 0; t < nthreads; t++) {
        int *count = b.count + (size_t)t * b.nbands;
        for (int k = 0; k < b.nbands; k++) count[k] = 0;
        int lo, hi;
        share(c1 - c0, t, nthreads, &lo, &hi);
        for (int i = lo; i < hi; i++)
          if (b.xlo[i] <= b.xhi[i])
            for (int k = band_of(&b, b.xlo[i]), e = band_of(&b, b.xhi[i]); k <= e; k++) count[k]++;
      }
      long long entries = 0;
      for (int k = 0; k < (nthreads * b.nbands); k++) entries += b.count[k];
      if (entries <= b.capacity || c1 - c0 <= 1) break;
      c1 = c0 + (c1 - c0) / 2;  // still the chunk's first particles, so still in order
    }
    int offset = 0;
    for (int k = 0; k < b.nbands; k++) {
      b.start[k] = offset;
      b.bandwork[k] = 0;
      for (int t = 0; t < nthreads; t++) {
        int c = b.count[(size_t)t * b.nbands + k];
        b.count[(size_t)t * b.nbands + k] = offset;
        offset += c;
      }
    }
    b.start[b.nbands] = offset;
    // Lists in index order: share t follows share t-1.
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
    for (int t = 0; t < nthreads; t++) {
      int *next = b.count + (size_t)t * b.nbands;
      int lo, hi;
      share(c1 - c0, t, nthreads, &lo, &hi);
      for (int i = lo; i < hi; i++)
        if (b.xlo[i] <= b.xhi[i])
          for (int k = band_of(&b, b.xlo[i]), e = band_of(&b, b.xhi[i]); k <= e; k++) b.list[next[k]++] = c0 + i;
    }
    for (int k = 0; k < b.nbands; k++)
      for (int q = b.start[k]; q < b.start[k + 1]; q++) b.bandwork[k] += b.cost[b.list[q] - c0];
    // The chunk's progress marks, printed as its bands' work is done.
    int marks = 0;
    for (int n = c0; n < c1; n++) marks += n % step == 0;
    double chunkwork = 0, done = 0;
    for (int k = 0; k < b.nbands; k++) chunkwork += b.bandwork[k];
    int printed = 0;
#pragma omp parallel num_threads(nthreads)
    {
      const int t = omp_get_thread_num();
      if (!scratch[t] && !DepositPlain) scratch[t] = (deposit_scratch *)MallocFunc(sizeof(deposit_scratch));
#pragma omp for schedule(dynamic, 1)
      for (int k = 0; k < b.nbands; k++) {
        for (int q = b.start[k]; q < b.start[k + 1]; q++) {
          particle_footprint fp;
          if (!place_particle(b.list[q], pr, &fp)) continue;
          if (fp.minxpixF < b.bound[k]) fp.minxpixF = b.bound[k];
          if (fp.maxxpixF > b.bound[k + 1] - 1) fp.maxxpixF = b.bound[k + 1] - 1;
          deposit_footprint(&fp, scratch[t], GRID_ALONE, forms);
        }
#pragma omp critical(deposit_marks)
        {
          done += b.bandwork[k];
          int due = chunkwork > 0 ? (int)((double)marks * (done / chunkwork)) : marks;
          if (due > marks) due = marks;
          for (; printed < due; printed++) putchar('.');
          fflush(stdout);
        }
      }
    }
    for (; printed < marks; printed++) putchar('.');
    fflush(stdout);
    c0 = c1;
  }
  for (int t = 0; t < nthreads; t++) free(scratch[t]);
  free(scratch);
  band_free(&b);
  return true;
}

static void deposit_particles(const map_projection *pr) {
  int numPart = NumPart;
  const int step = progress_step();
  ColumnLocks = nullptr;
  ColumnLocksBlock = nullptr;
  const deposit_forms forms = forms_of(deposit_simd_form());
  const int nthreads = omp_get_max_threads();
  if (nthreads > 1 && !DepositLocked && Xpixels > 0 && Ypixels > 0 && Zpixels > 0 &&
      deposit_banded(pr, forms, nthreads))
    return;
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

// Each cell's quantity becomes the mean weighted by its deposited weight.
static void normalise_slices(void) {
#pragma omp parallel for schedule(static)
  for (int iix = 0; iix < Xpixels; iix++)
    for (int iiz = 0; iiz < Zpixels; iiz++)  // storage order of the slice-major grid
      for (int iiy = 0; iiy < Ypixels; iiy++) {
        int cell = grid_cell(iix, iiy, iiz);
        if (TempMap[cell] > 0) TempQuantity[cell] = TempQuantity[cell] / TempMap[cell];
      }
}

// Attenuation factor of a slice. A non-positive Tau is the opaque limit
// Tau -> 0+: a slice with positive weight hides everything behind it.
static inline double slice_alpha(double mass_per_ray_sq) {
  if (Tau > 0 || Tau != Tau) return exp(-mass_per_ray_sq / (double)Tau);
  return mass_per_ray_sq > 0 ? 0.0 : 1.0;
}

// Each pixel's column is integrated from column index 0 upwards as written;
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
            double currQuant = (double)quant[b];
            ValMapAll[b] += currWeight;
            ValQuantAll[b] += currQuant * currWeight;
            double mass_per_ray_sq = currWeight;
            if (flagPerspective) mass_per_ray_sq = currWeight * lev_zeta * lev_zeta;
            // An empty slice dims nothing, also where an infinite or NaN depth
            // range makes its depth (and 0 times it) NaN; a NaN Tau stays NaN.
            double alpha = currWeight == 0 && Tau == Tau ? 1.0 : slice_alpha(mass_per_ray_sq);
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
  TempMap = allocate_grid_array("TempMap", cells);
  TempQuantity = allocate_grid_array("TempQuantity", cells);
  clear_depth_grid();
  clear_outputs();
  double dEndTime = get_wall_time();
  printf("...done in %g sec.\n", dEndTime - dStartParticles);

  deposit_particles(&pr);
  printf("\n");
  double dEndParticles = get_wall_time();
  printf("Projecting to pixel grid took %g sec.\n", dEndParticles - dStartParticles);

  normalise_slices();

  printf("Performing ray tracing...\n");
  double dStartRT = get_wall_time();
  integrate_rays(pr.flagPerspective);
  double dEndRT = get_wall_time();
  printf("...ray tracing took %g sec.\n", dEndRT - dStartRT);

  free(TempMap);
  free(TempQuantity);
  TempMap = TempQuantity = nullptr;
  printf("Done generating SPH image.\n");
  fflush(stdout);
}

// Process-wide run state and node store of the library.
#ifndef VANTORIX_ALLVARS_H
#define VANTORIX_ALLVARS_H

#include <cstddef>

// Cubic-spline kernel without its 1/h^3 factor, u = r/h in [0, 1):
//   u < 1/2:  ((u - 1) * KERNEL_INNER * u) * u + KERNEL_CENTRE
//   else:     KERNEL_OUTER * (1 - u) * (1 - u) * (1 - u)
// One table for the scalar and every vector form, so that they cannot drift
// apart; the operation order above is part of the result's bits.
constexpr double KERNEL_CENTRE = 2.54647908947;   // 8/pi
constexpr double KERNEL_INNER = 15.278874536822;  // 48/pi
constexpr double KERNEL_OUTER = 5.092958178941;   // 16/pi

struct particle_data {
  float Pos[3];
};

// Run state, filled from the argument vector at the start of every call.
extern int NumPart;
extern particle_data *P;
extern float *Hsml;
extern float *Mass;
extern float *Quantity;
extern float Xmin, Xmax, Ymin, Ymax, Zmin, Zmax;
extern int Xpixels, Ypixels, Zpixels;
extern int DesDensNgb;
extern float Hmax;
extern float *CamPos;
extern float *CamDir;
extern float *CamAngle;
extern float *CamFOV;
extern float *Value;
extern float *ValueQuantity;
extern int FlagUseHsml;
extern float Tau;
extern int FlagHsmlOnly;

// Derived: set before each octree build.
extern float Softening;

// Octree node: child slots while building, walk links after threading.
struct NODE {
  float len;
  float center[3];
  union {
    int suns[8];
    struct {
      float s[3];
      int mass;
      int cost;
      int sibling;
      int nextnode;
      int father;
    } d;
  } u;
};

struct r2data {
  float r2;
  int index;
};

extern NODE *Nodes_base;
extern NODE *Nodes;
extern int MaxNodes;
extern int *Nextnode;
extern int *Father;
extern r2data *R2list;

// Switches that tests set to reach a fallback path or to compare a faster
// internal form with the plain one; zero (and malloc) in every host.
// Every block the library allocates is requested through MallocFunc, so
// that a test can make one request fail.
extern void *(*MallocFunc)(size_t);
extern int DepositPlain;    // every particle deposited the plain way
extern int DepositLocked;   // a team shares the grid by column locks, not in bands
extern int DepositBandChunk;  // particles a band chunk holds (0: the default)
extern int PermuteInPlace;  // ordering and restoration by the in-place cycle walk
// Vector form of the deposition's kernel rows: 0 picks the widest the
// processor runs (capped by VANTORIX_SIMD); a test names one to compare it
// with the plain form. A form the processor lacks falls back to a narrower one.
enum { VTX_SIMD_SSE2 = 1, VTX_SIMD_AVX2 = 2, VTX_SIMD_AVX512 = 3 };
extern int SimdForm;

#endif

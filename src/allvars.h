// Process-wide run state and node store of the library.
#ifndef VANTORIX_ALLVARS_H
#define VANTORIX_ALLVARS_H

// Cubic-spline kernel without its 1/h^3 factor, u = r/h in [0, 1):
//   u < 1/2:  ((u - 1) * KERNEL_INNER * u) * u + KERNEL_CENTRE
//   else:     KERNEL_OUTER * (1 - u) * (1 - u) * (1 - u)
// One table for the scalar and every vector form, so that they cannot drift
// apart; the operation order above is part of the result's bits.
constexpr double KERNEL_CENTRE = 2.54647908947;   // 8/pi
constexpr double KERNEL_INNER = 15.278874536822;  // 48/pi
constexpr double KERNEL_OUTER = 5.092958178941;   // 16/pi

// Other figures that more than one place uses; each comparison or product
// keeps the type written here (the float divisor makes Hmax / 100 a float).
// The neighbour search's first radius, where no earlier result carries one:
// Hmax / FIRST_RADIUS_DIVISOR.
constexpr float FIRST_RADIUS_DIVISOR = 100.0f;
// A CamDir with every component below this in magnitude (compared in
// double) is rebuilt from the angles.
constexpr double NULL_DIRECTION = 0.001;
// CamFOV[0] above this (in double) selects the perspective projection.
constexpr double PERSPECTIVE_THRESHOLD = 0.001;
// Smoothing lengths are raised to HMIN_MARGIN * pixelsize * 0.5: just over
// half a pixel, so that every particle reaches a pixel centre.
constexpr double HMIN_MARGIN = 1.001;
// A unit CamDir whose y component is beyond +-POLE fixes the image axes
// directly instead of projecting the y axis.
constexpr double POLE = 0.9999;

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

#endif

// Process-wide run state and node store of the library.
#ifndef VANTORIX_ALLVARS_H
#define VANTORIX_ALLVARS_H

#include <cstddef>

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

// Every block the library allocates is requested through this pointer
// (malloc by default), so that tests can make one request fail.
extern void *(*MallocFunc)(size_t);

#endif

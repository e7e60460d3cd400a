// A minimal host: loads libvantorix.so at run time, looks up findVantorix by
// name and renders a small random cloud of particles.
//
//   vantorix_example_host [path/to/libvantorix.so]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vantorix.h"

// Makes one call end to end: resolves the entry point, builds the cloud, fills a table of
// pointers, calls through it and prints sums over the arrays afterwards. Results are read from the
// caller's own buffers, so these and the loaded library must outlive the call. A failed load or
// lookup exits with 1; otherwise the call's return code becomes the exit status.
typedef int (*FindVantorixFn)(int, void **);

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : VANTORIX_DEFAULT_LIBRARY;
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  FindVantorixFn findVantorix = (FindVantorixFn)dlsym(lib, "findVantorix");
  if (!findVantorix) {
    fprintf(stderr, "no findVantorix in %s: %s\n", path, dlerror());
    return 1;
  }

  // A Gaussian clump of N particles around the origin.
  int NumPart = 20000;
  // Each mass is 1 / NumPart, so the cloud weighs 1, the figure the image mass is printed against.
  std::vector<float> pos(3 * NumPart), hsml(NumPart, 0.0f), mass(NumPart, 1.0f / NumPart),
      quantity(NumPart);
  srand(1);
  for (int i = 0; i < NumPart; i++) {
    for (int k = 0; k < 3; k++) {
      double g = 0;
      // Twelve uniform draws from 0 to 1 sum to mean 6 and variance 1, so g - 6 is nearly a unit
      // normal; scaled by 0.2, no coordinate exceeds 1.2 in size.
      for (int j = 0; j < 12; j++) g += rand() / (double)RAND_MAX;
      pos[3 * i + k] = (float)(0.2 * (g - 6.0));
    }
    quantity[i] = pos[3 * i] + 1.0f;
  }

  float Xmin = -1, Xmax = 1, Ymin = -1, Ymax = 1, Zmin = -10, Zmax = 10;
  int Xpixels = 64, Ypixels = 64, Zpixels = 1, DesDensNgb = 32;
  float Hmax = 0.5f, Tau = 1e30f;
  float CamPos[3] = {0, 0, 5}, CamDir[3] = {0, 0, -1}, CamAngle[3] = {0, 0, 0}, CamFOV[2] = {0, 0};
  std::vector<float> Value(2 * Xpixels * Ypixels), ValueQuantity(2 * Xpixels * Ypixels);
  int FlagUseHsml = 0, FlagHsmlOnly = 0;

  // The slots are untyped, so the compiler cannot catch a pointer of the wrong type or in the
  // wrong slot.
  void *args[VTX_NARGS];
  args[VTX_NUMPART] = &NumPart;
  args[VTX_P] = pos.data();
  args[VTX_HSML] = hsml.data();
  args[VTX_MASS] = mass.data();
  args[VTX_QUANTITY] = quantity.data();
  args[VTX_XMIN] = &Xmin;
  args[VTX_XMAX] = &Xmax;
  args[VTX_YMIN] = &Ymin;
  args[VTX_YMAX] = &Ymax;
  args[VTX_ZMIN] = &Zmin;
  args[VTX_ZMAX] = &Zmax;
  args[VTX_XPIXELS] = &Xpixels;
  args[VTX_YPIXELS] = &Ypixels;
  args[VTX_ZPIXELS] = &Zpixels;
  args[VTX_DESDENSNGB] = &DesDensNgb;
  args[VTX_HMAX] = &Hmax;
  args[VTX_CAMPOS] = CamPos;
  args[VTX_CAMDIR] = CamDir;
  args[VTX_CAMANGLE] = CamAngle;
  args[VTX_CAMFOV] = CamFOV;
  args[VTX_VALUE] = Value.data();
  args[VTX_VALUEQUANTITY] = ValueQuantity.data();
  args[VTX_FLAG_USE_HSML] = &FlagUseHsml;
  args[VTX_TAU] = &Tau;
  args[VTX_FLAG_HSML_ONLY] = &FlagHsmlOnly;

  int rc = findVantorix(VTX_NARGS, args);

  double total = 0, hsum = 0;
  for (int k = 0; k < Xpixels * Ypixels; k++) total += Value[2 * k + 1];
  for (int i = 0; i < NumPart; i++) hsum += hsml[i];
  // The pixel side is 2 / 64 = 0.03125; its square is the pixel area only while x and y share
  // range and pixel count.
  double pix = (Xmax - Xmin) / Xpixels;
  printf("findVantorix returned %d; mean smoothing length %g; image mass %g of %g\n", rc,
         hsum / NumPart, total * pix * pix, 1.0);
  dlclose(lib);
  return rc;
}

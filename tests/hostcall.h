// The host's side of one call, shared by the tests and the benchmarks.
#ifndef VANTORIX_HOSTCALL_H
#define VANTORIX_HOSTCALL_H

#include <vector>

#include "vantorix.h"

// The host's side of one call: every scalar and array behind the 25 slots.
struct HostCall {
  int NumPart = 0;
  std::vector<float> Pos;  // 3 * NumPart
  std::vector<float> Hsml, Mass, Quantity;
  float Xmin = -1, Xmax = 1, Ymin = -1, Ymax = 1, Zmin = -1, Zmax = 1;
  int Xpixels = 8, Ypixels = 8, Zpixels = 1;
  int DesDensNgb = 4;
  float Hmax = 1;
  float CamPos[3] = {0, 0, 0};
  float CamDir[3] = {0, 0, -1};
  float CamAngle[3] = {0, 0, 0};
  float CamFOV[2] = {0, 0};
  std::vector<float> Value, ValueQuantity;  // sized by SizeOutputs()
  int FlagUseHsml = 0;
  float Tau = 1;
  int FlagHsmlOnly = 0;

  void *argv[VTX_NARGS];

  // Resizes the particle arrays to n particles (zero-filled, mass 1).
  void SetParticles(int n);
  // Sizes Value and ValueQuantity to 2 * Xpixels * Ypixels (at least 1).
  void SizeOutputs();
  // Fills argv with pointers to the members above.
  void **Argv();
  // Calls the statically linked entry point.
  int Call();
  // Calls through the shared library, loaded with dlopen (tests only:
  // defined with the test fixtures).
  int CallShared();
};

#endif

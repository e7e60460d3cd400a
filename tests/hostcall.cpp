/*
 * Owns the storage behind one findVantorix call and lays it out as the pointer array the entry
 * point takes. Call() refills argv through Argv() each time, so the slots follow vectors that were
 * resized and objects that were copied; pointers kept from an earlier Argv() do not.
 */
#include "hostcall.h"

#include <cstddef>

void HostCall::SetParticles(int n) {
  // A negative n is kept as the count, while the arrays are clamped to empty.
  NumPart = n;
  Pos.assign(3 * (size_t)(n > 0 ? n : 0), 0.0f);
  Hsml.assign(n > 0 ? n : 0, 0.0f);
  Mass.assign(n > 0 ? n : 0, 1.0f);
  Quantity.assign(n > 0 ? n : 0, 1.0f);
}

void HostCall::SizeOutputs() {
  long long n = 2LL * Xpixels * Ypixels;
  if (n < 1) n = 1;
  Value.assign((size_t)n, 0.0f);
  ValueQuantity.assign((size_t)n, 0.0f);
}

void **HostCall::Argv() {
  if (Value.empty()) SizeOutputs();
  // An empty vector's data() may be null, so each array gets room for one particle even when
  // NumPart is 0.
  if (Pos.empty()) Pos.resize(3);
  if (Hsml.empty()) Hsml.resize(1);
  if (Mass.empty()) Mass.resize(1);
  if (Quantity.empty()) Quantity.resize(1);
  argv[VTX_NUMPART] = &NumPart;
  argv[VTX_P] = Pos.data();
  argv[VTX_HSML] = Hsml.data();
  argv[VTX_MASS] = Mass.data();
  argv[VTX_QUANTITY] = Quantity.data();
  argv[VTX_XMIN] = &Xmin;
  argv[VTX_XMAX] = &Xmax;
  argv[VTX_YMIN] = &Ymin;
  argv[VTX_YMAX] = &Ymax;
  argv[VTX_ZMIN] = &Zmin;
  argv[VTX_ZMAX] = &Zmax;
  argv[VTX_XPIXELS] = &Xpixels;
  argv[VTX_YPIXELS] = &Ypixels;
  argv[VTX_ZPIXELS] = &Zpixels;
  argv[VTX_DESDENSNGB] = &DesDensNgb;
  argv[VTX_HMAX] = &Hmax;
  argv[VTX_CAMPOS] = CamPos;
  argv[VTX_CAMDIR] = CamDir;
  argv[VTX_CAMANGLE] = CamAngle;
  argv[VTX_CAMFOV] = CamFOV;
  argv[VTX_VALUE] = Value.data();
  argv[VTX_VALUEQUANTITY] = ValueQuantity.data();
  argv[VTX_FLAG_USE_HSML] = &FlagUseHsml;
  argv[VTX_TAU] = &Tau;
  argv[VTX_FLAG_HSML_ONLY] = &FlagHsmlOnly;
  return argv;
}

int HostCall::Call() { return findVantorix(VTX_NARGS, Argv()); }

// Helpers shared by the image-stage tests: a host call that renders given
// smoothing lengths, pixel accessors, output parsing and a thread-count scope.
#ifndef VANTORIX_TEST_IMAGE_UTIL_H
#define VANTORIX_TEST_IMAGE_UTIL_H

#include <omp.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

// An orthographic 8x8 image of [-1, 1]^2 (pixel size 0.25) seen along -z
// from the origin, depth range [-1, 1], one slice, no attenuation to speak
// of. Smoothing lengths are given (zero means "raised to the minimum").
inline HostCall ImageCall(int n) {
  HostCall c;
  c.SetParticles(n);
  c.FlagUseHsml = 1;
  c.FlagHsmlOnly = 0;
  c.Tau = 1e30f;
  c.Hmax = 10;
  c.SizeOutputs();
  return c;
}

inline void PlaceParticle(HostCall &c, int i, float x, float y, float z, float hsml = 0, float mass = 1,
                          float quantity = 1) {
  c.Pos[3 * i] = x;
  c.Pos[3 * i + 1] = y;
  c.Pos[3 * i + 2] = z;
  c.Hsml[i] = hsml;
  c.Mass[i] = mass;
  c.Quantity[i] = quantity;
}

// x (or y) of the centre of pixel i in the default image.
inline float PixelCentre(int i) { return -1.0f + 0.25f * (i + 0.5f); }

inline float ValMap(const HostCall &c, int ix, int iy) { return c.Value[2 * (ix * c.Ypixels + iy)]; }
inline float ValMapAll(const HostCall &c, int ix, int iy) { return c.Value[2 * (ix * c.Ypixels + iy) + 1]; }
inline float ValQuant(const HostCall &c, int ix, int iy) { return c.ValueQuantity[2 * (ix * c.Ypixels + iy)]; }
inline float ValQuantAll(const HostCall &c, int ix, int iy) {
  return c.ValueQuantity[2 * (ix * c.Ypixels + iy) + 1];
}

inline double TotalPlainWeight(const HostCall &c) {
  double s = 0;
  for (int k = 0; k < c.Xpixels * c.Ypixels; k++) s += c.Value[2 * k + 1];
  return s;
}

// Runs the call (static library, or the exported entry point through dlopen)
// and returns what it printed.
inline std::string Render(HostCall &c, bool shared = false) {
  StdoutCapture cap;
  int rc = shared ? c.CallShared() : c.Call();
  std::string out = cap.Finish();
  if (rc != 0) out += "\n[returned " + std::to_string(rc) + "]";
  return out;
}

// The line that holds the progress dots: the one after "...done in".
inline std::string DotsLine(const std::string &out) {
  size_t p = out.find("...done in ");
  if (p == std::string::npos) return "<no set-up line>";
  p = out.find('\n', p) + 1;
  return out.substr(p, out.find('\n', p) - p);
}

// Timings vary: replaces the number before each " sec." by T.
inline std::string MaskTimes(const std::string &out) {
  std::string r = out;
  for (size_t p = r.find(" sec."); p != std::string::npos; p = r.find(" sec.", p + 3)) {
    size_t b = r.rfind(' ', p - 1) + 1;
    r.replace(b, p - b, "T");
    p = b;
  }
  return r;
}

// Sets the default team size for its lifetime.
class ThreadScope {
 public:
  explicit ThreadScope(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadScope() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

#endif

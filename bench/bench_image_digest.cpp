// Digests of the images (and filled smoothing lengths) of a fixed set of
// scenes, through a libvantorix.so loaded by path, so that two builds can be
// held against each other byte for byte:
//
//   bench_image_digest [LIBRARY] > digests.txt      (default: this build's)
//
// Run it with OMP_NUM_THREADS set to several counts: every count must give
// the same lines. The library's own output goes to /dev/null.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "hostcall.h"

namespace {

typedef int (*entry_fn)(int, void **);

uint64_t fnv1a(const void *p, size_t n) {
  const unsigned char *c = (const unsigned char *)p;
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) {
    h ^= c[i];
    h *= 1099511628211ull;
  }
  return h;
}

struct Scene {
  int n;
  std::vector<float> pos, hsml, mass, quantity;
};

// Four clumps and a uniform background in [-1, 1]^3; lengths scaled by
// `hscale` (0: all to be searched).
Scene Clustered(int n, unsigned seed, double hscale) {
  Scene s;
  s.n = n;
  s.pos.resize(3 * (size_t)n);
  s.hsml.resize(n);
  s.mass.resize(n);
  s.quantity.resize(n);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> u(-1, 1);
  const double c[4][4] = {{0, 0, 0, 0.12}, {0.45, 0.3, -0.2, 0.05}, {-0.5, 0.4, 0.3, 0.08}, {-0.3, -0.55, 0.1, 0.03}};
  for (int i = 0; i < n; i++) {
    const int k = i % 5;
    for (int d = 0; d < 3; d++) {
      double x = k == 4 ? u(rng) : c[k][d] + c[k][3] * g(rng);
      s.pos[3 * (size_t)i + d] = (float)std::max(-1.0, std::min(1.0, x));
    }
    s.hsml[i] = (float)(hscale * (k == 4 ? 0.05 : c[k][3] * 0.3) * (0.8 + 0.4 * u(rng)));
    s.mass[i] = (float)(1.0 / n * (1 + 0.5 * u(rng)));
    s.quantity[i] = 1 + s.pos[3 * (size_t)i];
  }
  return s;
}

// Scene 0 along x, so that neighbours follow each other.
Scene Sorted(const Scene &t) {
  std::vector<int> id(t.n);
  for (int i = 0; i < t.n; i++) id[i] = i;
  std::sort(id.begin(), id.end(), [&](int a, int b) { return t.pos[3 * (size_t)a] < t.pos[3 * (size_t)b]; });
  Scene s = t;
  for (int i = 0; i < t.n; i++) {
    const int j = id[i];
    for (int d = 0; d < 3; d++) s.pos[3 * (size_t)i + d] = t.pos[3 * (size_t)j + d];
    s.hsml[i] = t.hsml[j];
    s.mass[i] = t.mass[j];
    s.quantity[i] = t.quantity[j];
  }
  return s;
}

struct View {
  int x, y, z;
  float fov, tau, zmin, zmax, camz, hmax;
  bool search;  // lengths searched (small scenes only)
};

}  // namespace

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : VANTORIX_DEFAULT_LIBRARY;
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  entry_fn entry = lib ? (entry_fn)dlsym(lib, "findVantorix") : nullptr;
  if (!entry) {
    fprintf(stderr, "cannot load findVantorix from %s: %s\n", path, dlerror());
    return 2;
  }
  std::vector<Scene> scenes = {Clustered(300000, 1, 1.0), Clustered(200000, 2, 0.05), Clustered(4000, 3, 0.0),
                               Clustered(100000, 4, 3.0)};
  scenes.push_back(Sorted(scenes[0]));
  const float fov = (float)atan(1.0 / 3);
  const View views[] = {
      {512, 512, 1, 0, 1e4f, 2, 4, 3, 0.03f, false},    {512, 400, 16, 0, 0.05f, 2, 4, 3, 0.03f, false},
      {512, 512, 1, fov, 1e4f, 2, 4, 3, 0.03f, false},  {384, 512, 12, fov, 0.02f, 2, 4, 3, 0.03f, false},
      {256, 256, 8, 0.6f, 0.1f, -1, 4, 0.5f, 0.5f, false},  // camera inside the cloud
      {300, 200, 3, 0, 1.0f, 2, 4, 3, -0.01f, false},   {1024, 1024, 1, 0, 1e4f, 2, 4, 3, 0.03f, false},
      {64, 48, 4, 0, 0.5f, 2, 4, 3, 0.2f, true},
  };
  fflush(stdout);
  const int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
  for (size_t si = 0; si < scenes.size(); si++)
    for (size_t vi = 0; vi < sizeof views / sizeof views[0]; vi++) {
      const View &v = views[vi];
      if (v.search != (scenes[si].n <= 5000)) continue;
      Scene s = scenes[si];
      HostCall c;
      c.NumPart = s.n;
      c.Pos.swap(s.pos);
      c.Hsml.swap(s.hsml);
      c.Mass.swap(s.mass);
      c.Quantity.swap(s.quantity);
      if (v.search) std::fill(c.Hsml.begin(), c.Hsml.end(), 0.0f);
      c.Xpixels = v.x;
      c.Ypixels = v.y;
      c.Zpixels = v.z;
      c.Zmin = v.zmin;
      c.Zmax = v.zmax;
      c.DesDensNgb = 32;
      c.Hmax = v.hmax;
      c.Tau = v.tau;
      c.CamPos[2] = v.camz;
      c.CamAngle[2] = 0.3f;
      c.CamFOV[0] = c.CamFOV[1] = v.fov;
      c.FlagUseHsml = v.search ? 0 : 1;
      c.SizeOutputs();
      dup2(devnull, 1);
      entry(VTX_NARGS, c.Argv());
      fflush(stdout);
      dup2(saved, 1);
      printf("scene %zu view %zu: %016llx %016llx %016llx\n", si, vi,
             (unsigned long long)fnv1a(c.Value.data(), c.Value.size() * sizeof(float)),
             (unsigned long long)fnv1a(c.ValueQuantity.data(), c.ValueQuantity.size() * sizeof(float)),
             (unsigned long long)fnv1a(c.Hsml.data(), c.Hsml.size() * sizeof(float)));
      fflush(stdout);
    }
  return 0;
}

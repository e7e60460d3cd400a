// Fly-through benchmark: a perspective camera moves along a line into, through
// and out of a Gaussian clump of particles with given smoothing lengths.
// Particles next to the camera have footprints far larger than the image;
// a frame's time should stay of the order of the image, not of the
// footprints.
//
//   bench_flythrough [N] [pixels] [frames]     defaults 100000 256 13
//
// Prints, per frame, the camera's distance from the clump centre (in clump
// radii), the wall time of the call and the particles within one smoothing
// length of the camera; then the slowest frame over the median.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_util.h"
#include "hostcall.h"

int main(int argc, char **argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 100000;
  const int pixels = argc > 2 ? atoi(argv[2]) : 256;
  const int frames = argc > 3 ? atoi(argv[3]) : 13;
  if (n < 1 || pixels < 1 || frames < 2) {
    fprintf(stderr, "usage: %s [N] [pixels] [frames]\n", argv[0]);
    return 2;
  }

  // A clump of radius (sigma) 1; smoothing lengths from the analytic
  // density, about 32 neighbours.
  HostCall c;
  c.SetParticles(n);
  std::mt19937_64 rng(2024);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int i = 0; i < n; i++) {
    double r2 = 0;
    for (int j = 0; j < 3; j++) {
      float x = g(rng);
      c.Pos[3 * (size_t)i + j] = x;
      r2 += (double)x * x;
    }
    double density = n * exp(-r2 / 2) / pow(2 * M_PI, 1.5);
    c.Hsml[i] = (float)cbrt(32 / (4.0 / 3 * M_PI * density));
    c.Mass[i] = 1.0f / n;
    c.Quantity[i] = (float)sqrt(r2);
  }
  c.FlagUseHsml = 1;
  c.Xpixels = c.Ypixels = pixels;
  c.Zpixels = 1;
  c.Zmin = 0;
  c.Zmax = 20;
  c.Hmax = 10;
  c.Tau = 1e30f;
  c.CamFOV[0] = c.CamFOV[1] = 0.5f;
  c.SizeOutputs();

  fflush(stdout);
  FILE *report = fdopen(dup(1), "w");
  if (!freopen("/dev/null", "w", stdout)) return 1;
  fprintf(report, "fly-through: %d particles, %d x %d pixels, %d threads\n", n, pixels, pixels,
          omp_get_max_threads());
  fprintf(report, "%10s %10s %14s\n", "distance", "time [s]", "h > distance");
  std::vector<double> times;
  for (int f = 0; f < frames; f++) {
    // From 4 radii in front of the centre to 4 behind it, looking along -z.
    const float z = 4.0f - 8.0f * f / (frames - 1);
    c.CamPos[0] = 0.013f;
    c.CamPos[1] = -0.007f;
    c.CamPos[2] = z;
    c.CamDir[0] = 0;
    c.CamDir[1] = 0;
    c.CamDir[2] = -1;
    int near = 0;
    for (int i = 0; i < n; i++) {
      double d2 = 0;
      for (int j = 0; j < 3; j++) {
        double d = c.Pos[3 * (size_t)i + j] - c.CamPos[j];
        d2 += d * d;
      }
      near += d2 < (double)c.Hsml[i] * c.Hsml[i];
    }
    double t0 = now();
    c.Call();
    double t = now() - t0;
    times.push_back(t);
    fprintf(report, "%10.3f %10.4f %14d\n", (double)z, t, near);
    fflush(report);
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  fprintf(report, "slowest frame / median frame: %.2f\n", sorted.back() / sorted[sorted.size() / 2]);
  fclose(report);
  return 0;
}

// Image stage benchmark: 10^6 clustered particles with given smoothing
// lengths into 1024 x 1024 pixels, 1 and 16 slices, orthographic and
// perspective, at 1, 2, 4, ... threads and all cores.
//
//   bench_image [N] [pixels] [repeats] [views] [max threads] [order]
//
// views: any of o1,o16,p1,p16 (orthographic/perspective, slices), comma
// separated; default all. order: "random" (default; the clumps' particles
// in no spatial order) or "sorted" (along a Morton curve, as simulation
// snapshots often are: neighbouring particles are dealt to the threads
// together).
//
// Prints, on standard error, the call's wall and process CPU time, the
// library's "...done in" (allocating the grid, and clearing it unless a team
// deposits in tiles, which clears it beside its first placing),
// "Projecting to pixel grid" (that plus the deposition) and ray-tracing
// intervals, particles/s and
// kernel evaluations/s of the deposition, and the parallel speed-up.
#include <fcntl.h>
#include <sys/resource.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "hostcall.h"

namespace {

struct Scene {
  int N;
  std::vector<float> pos, hsml, mass, quantity;
};

// A few dense Gaussian clumps in a sparse uniform background of [-1, 1]^3;
// smoothing lengths from the analytic density (about 32 neighbours), capped
// by Hmax = 0.03 (15 pixels at 1024^2).
Scene MakeScene(int N) {
  Scene s;
  s.N = N;
  s.pos.resize(3 * (size_t)N);
  s.hsml.resize(N);
  s.mass.assign(N, 1.0f / N);
  s.quantity.resize(N);
  struct Clump {
    double c[3], sigma, frac;
  };
  const Clump clumps[] = {{{0, 0, 0}, 0.12, 0.3},        {{0.45, 0.3, -0.2}, 0.05, 0.2},
                          {{-0.5, 0.4, 0.3}, 0.08, 0.15}, {{-0.3, -0.55, 0.1}, 0.03, 0.1},
                          {{0.6, -0.5, 0.5}, 0.1, 0.05}};
  const double bgFrac = 0.2;
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < N; i++) {
    double r = (i + 0.5) / N, acc = 0, x[3];
    int which = -1;
    for (int k = 0; k < 5; k++) {
      acc += clumps[k].frac;
      if (r < acc) {
        which = k;
        break;
      }
    }
    for (int d = 0; d < 3; d++) {
      x[d] = which < 0 ? u(rng) : clumps[which].c[d] + clumps[which].sigma * g(rng);
      x[d] = std::max(-1.0, std::min(1.0, x[d]));
    }
    double n = bgFrac * N / 8;
    for (const Clump &c : clumps) {
      double r2 = 0;
      for (int d = 0; d < 3; d++) r2 += (x[d] - c.c[d]) * (x[d] - c.c[d]);
      n += c.frac * N * exp(-r2 / (2 * c.sigma * c.sigma)) / pow(2 * M_PI * c.sigma * c.sigma, 1.5);
    }
    for (int d = 0; d < 3; d++) s.pos[3 * (size_t)i + d] = (float)x[d];
    s.hsml[i] = (float)cbrt(32 / (4.0 / 3 * M_PI * n));
    s.quantity[i] = (float)(1 + x[0]);
  }
  return s;
}

void SortAlongMortonCurve(Scene &s) {
  std::vector<std::pair<uint64_t, int>> key(s.N);
  for (int i = 0; i < s.N; i++) {
    uint64_t k = 0;
    for (int d = 0; d < 3; d++) {
      uint64_t c = (uint64_t)std::min(1023.0, std::max(0.0, (s.pos[3 * (size_t)i + d] + 1) * 512.0));
      for (int b = 0; b < 10; b++) k |= ((c >> b) & 1) << (3 * b + d);
    }
    key[i] = {k, i};
  }
  std::sort(key.begin(), key.end());
  Scene t = s;
  for (int i = 0; i < s.N; i++) {
    int j = key[i].second;
    for (int d = 0; d < 3; d++) t.pos[3 * (size_t)i + d] = s.pos[3 * (size_t)j + d];
    t.hsml[i] = s.hsml[j];
    t.mass[i] = s.mass[j];
    t.quantity[i] = s.quantity[j];
  }
  s = t;
}

struct View {
  const char *name;
  bool perspective;
  int slices;
  const char *key;
};

struct Timing {
  double call, cpu, clearing, projecting, raytracing, faults;
};

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Minor page faults of the process so far (the call's own scratch is mapped
// afresh by the allocator on each call when its blocks are large).
double MinorFaults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_minflt;
}

double ParseAfter(const std::string &out, const char *key) {
  size_t p = out.find(key);
  return p == std::string::npos ? -1 : atof(out.c_str() + p + strlen(key));
}

Timing Render(Scene &s, const View &v, int pixels, std::vector<float> &value, std::vector<float> &valueQ) {
  // The scene's and the caller's arrays are lent to the call and taken back.
  HostCall c;
  c.NumPart = s.N;
  c.Xpixels = c.Ypixels = pixels;
  c.Zpixels = v.slices;
  c.DesDensNgb = 32;
  c.FlagUseHsml = 1;
  c.Zmin = 2;
  c.Zmax = 4;
  c.Hmax = 0.03f;
  c.Tau = 1e4f;
  c.CamPos[2] = 3;
  if (v.perspective) c.CamFOV[0] = c.CamFOV[1] = (float)atan(1.0 / 3);  // [-1, 1] at the origin
  auto lend = [&] {  // swapping twice gives the arrays back
    c.Pos.swap(s.pos);
    c.Hsml.swap(s.hsml);
    c.Mass.swap(s.mass);
    c.Quantity.swap(s.quantity);
    c.Value.swap(value);
    c.ValueQuantity.swap(valueQ);
  };
  lend();

  // The library's report goes to a scratch file, read for its timings.
  char path[] = "/tmp/bench_image_XXXXXX";
  int fd = mkstemp(path);
  fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  double f0 = MinorFaults(), t0 = omp_get_wtime(), c0 = CpuSeconds();
  c.Call();
  double t1 = omp_get_wtime(), c1 = CpuSeconds(), f1 = MinorFaults();
  lend();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  unlink(path);
  return {t1 - t0, c1 - c0, ParseAfter(out, "...done in "), ParseAfter(out, "Projecting to pixel grid took "), ParseAfter(out, "...ray tracing took "), f1 - f0};
}

// Kernel evaluations of the deposition (normalisation sum over the unclipped
// footprint plus the deposit over the clipped one), counted with the same
// footprint arithmetic for this camera (looking along -z from (0, 0, 3)).
double KernelEvaluations(const Scene &s, const View &v, int pixels) {
  double xMaxRef = tan((double)(float)atan(1.0 / 3)), hmax = 0.03f, total = 0;
#pragma omp parallel for reduction(+ : total) schedule(dynamic, 1024)
  for (int n = 0; n < s.N; n++) {
    double pr[3];
    for (int k = 0; k < 3; k++) pr[k] = (double)(s.pos[3 * (size_t)n + k] - (k == 2 ? 3.0f : 0.0f));
    double zeta = -pr[2];
    if (zeta < 2 || zeta > 4) continue;
    double xMinCurr = -1, yMinCurr = -1, pixelsize = 2.0 / pixels;
    if (v.perspective) {
      xMinCurr = yMinCurr = -xMaxRef * zeta;
      pixelsize = 2 * xMaxRef * zeta / pixels;
    }
    double hmin = 1.001 * pixelsize * 0.5;
    double p0 = (pr[0] - xMinCurr) / pixelsize, p1 = (pr[1] - yMinCurr) / pixelsize;
    double h = std::min(std::max((double)s.hsml[n], hmin), hmax) / pixelsize;
    if (p0 + h < 0 || p0 - h > pixels || p1 + h < 0 || p1 - h > pixels) continue;
    int x0 = (int)floor(p0 - h + 0.5), x1 = (int)floor(p0 + h - 0.5);
    int y0 = (int)floor(p1 - h + 0.5), y1 = (int)floor(p1 + h - 0.5);
    for (int ix = x0; ix <= x1; ix++)
      for (int iy = y0; iy <= y1; iy++) {
        double dx = ix + 0.5 - p0, dy = iy + 0.5 - p1;
        if (dx * dx + dy * dy < h * h) total += (ix >= 0 && ix < pixels && iy >= 0 && iy < pixels) ? 2 : 1;
      }
  }
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  int N = argc > 1 ? atoi(argv[1]) : 1000000;
  int pixels = argc > 2 ? atoi(argv[2]) : 1024;
  int repeats = argc > 3 ? atoi(argv[3]) : 2;
  std::string which = argc > 4 ? argv[4] : "o1,o16,p1,p16";
  int cores = argc > 5 ? atoi(argv[5]) : omp_get_num_procs();
  std::vector<int> teams;
  for (int t = 1; t < cores; t *= 2) teams.push_back(t);
  teams.push_back(cores);

  fprintf(stderr, "bench_image: N=%d, %dx%d pixels, best of %d, up to %d threads, %s order\n", N, pixels, pixels,
          repeats, cores, argc > 6 ? argv[6] : "random");
  bool sorted = argc > 6 && std::string(argv[6]) == "sorted";
  Scene s = MakeScene(N);
  if (sorted) SortAlongMortonCurve(s);
  std::vector<float> value(2 * (size_t)pixels * pixels), valueQ(value.size());
  const View views[] = {{"orthographic", false, 1, "o1"}, {"orthographic", false, 16, "o16"},
                        {"perspective", true, 1, "p1"}, {"perspective", true, 16, "p16"}};
  for (const View &v : views) {
    if (("," + which + ",").find(std::string(",") + v.key + ",") == std::string::npos) continue;
    double evals = KernelEvaluations(s, v, pixels);
    fprintf(stderr, "\n%s, %d slice%s: %.3g kernel evaluations (%.0f per particle)\n", v.name, v.slices,
            v.slices > 1 ? "s" : "", evals, evals / N);
    fprintf(stderr, "%8s %9s %9s %10s %12s %9s %12s %15s %9s %8s\n", "threads", "call [s]", "cpu [s]", "clear [s]",
            "deposit [s]", "rays [s]", "particles/s", "kernel evals/s", "speed-up", "faults");
    double base = 0;
    for (int t : teams) {
      omp_set_num_threads(t);
      Timing best = {1e30, 1e30, 1e30, 1e30, 1e30, 1e30};
      for (int r = 0; r < repeats; r++) {
        Timing tm = Render(s, v, pixels, value, valueQ);
        best.call = std::min(best.call, tm.call);
        best.cpu = std::min(best.cpu, tm.cpu);
        best.clearing = std::min(best.clearing, tm.clearing);
        best.projecting = std::min(best.projecting, tm.projecting);
        best.raytracing = std::min(best.raytracing, tm.raytracing);
        best.faults = std::min(best.faults, tm.faults);
      }
      if (t == 1) base = best.projecting;
      fprintf(stderr, "%8d %9.3f %9.3f %10.4f %12.3f %9.4f %12.3g %15.3g %9.2f %8.0f\n", t, best.call, best.cpu,
              best.clearing, best.projecting, best.raytracing, N / best.projecting, evals / best.projecting, base / best.projecting,
              best.faults);
    }
  }
  return 0;
}

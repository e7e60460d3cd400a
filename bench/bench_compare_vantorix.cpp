// One vantorix stage on particles from a file, timed, for bench/compare.
//
//   bench_compare_vantorix hsml POSFILE N K HMAX OUTFILE [REPEAT [LOGFILE]]
//       smoothing lengths only (every Hsml zero): OUTFILE gets N float32
//   bench_compare_vantorix map POSFILE N HSMLFILE HMAX NPIX XMIN XMAX YMIN OUTFILE
//                          [REPEAT [LOGFILE]]
//       orthographic column map along -z with the given smoothing lengths,
//       square NPIX x NPIX over [XMIN, XMAX] x [YMIN, YMIN + XMAX - XMIN],
//       one depth slice: OUTFILE gets Value as float32 [NPIX][NPIX][2]
//   bench_compare_vantorix view POSFILE N HSMLFILE SLOTFILE OUTFILE [REPEAT [LOGFILE]]
//       the image stage with the given smoothing lengths and every other
//       slot from SLOTFILE, one "Name value..." line per slot (the scalar
//       slots, CamPos, CamDir, CamAngle, CamFOV): the call the Python front
//       end makes for a view. OUTFILE gets Value as float32 [X][Y][2]
//
// POSFILE holds N*3 float32. Masses are 1/N, quantities 1. The library's
// standard output goes to LOGFILE (default /dev/null) while it runs; the
// driver prints one JSON line: every repeat's wall time and the process's
// CPU time over it (waiting threads that spin count too), the stage's peak
// resident memory on top of what the driver held before the call, and the
// bytes the library requested (last repeat).
#include <fcntl.h>
#include <omp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allvars.h"
#include "switches.h"
#include "hostcall.h"
#include "proto.h"
#include "bench_util.h"

namespace {

// Every block the library allocates goes through MallocFunc: counting the
// requests gives the stage's own storage as the library sizes it (resident
// memory shows only the pages that are touched).
size_t AllocBytes = 0, AllocCount = 0, AllocLargest = 0;
const size_t kMaxSizes = 256;
size_t AllocSizes[kMaxSizes];

void *counting_malloc(size_t size) {
  size_t slot;
#pragma omp atomic capture
  slot = AllocCount++;
#pragma omp atomic
  AllocBytes += size;
  if (slot < kMaxSizes) AllocSizes[slot] = size;
  return malloc(size);
}

bool read_floats(const char *path, float *dst, size_t count) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  bool ok = fread(dst, sizeof(float), count, f) == count;
  fclose(f);
  return ok;
}

bool write_floats(const char *path, const float *src, size_t count) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(src, sizeof(float), count, f) == count;
  return fclose(f) == 0 && ok;
}

[[noreturn]] void usage(const char *prog) {
  fprintf(stderr,
          "usage: %s hsml POSFILE N K HMAX OUTFILE [REPEAT [LOGFILE]]\n"
          "       %s map POSFILE N HSMLFILE HMAX NPIX XMIN XMAX YMIN OUTFILE [REPEAT [LOGFILE]]\n"
          "       %s view POSFILE N HSMLFILE SLOTFILE OUTFILE [REPEAT [LOGFILE]]\n",
          prog, prog, prog);
  exit(2);
}

// Sets the slots named in a "Name value..." file; false on an unknown name
// or a short line.
bool read_slots(const char *path, HostCall &c) {
  FILE *f = fopen(path, "r");
  if (!f) return false;
  struct Scalar {
    const char *name;
    float *f;
    int *i;
  } scalars[] = {{"Xmin", &c.Xmin, nullptr},         {"Xmax", &c.Xmax, nullptr},
                 {"Ymin", &c.Ymin, nullptr},         {"Ymax", &c.Ymax, nullptr},
                 {"Zmin", &c.Zmin, nullptr},         {"Zmax", &c.Zmax, nullptr},
                 {"Hmax", &c.Hmax, nullptr},         {"Tau", &c.Tau, nullptr},
                 {"Xpixels", nullptr, &c.Xpixels},   {"Ypixels", nullptr, &c.Ypixels},
                 {"Zpixels", nullptr, &c.Zpixels},   {"DesDensNgb", nullptr, &c.DesDensNgb},
                 {"FlagUseHsml", nullptr, &c.FlagUseHsml}, {"FlagHsmlOnly", nullptr, &c.FlagHsmlOnly}};
  struct Array {
    const char *name;
    float *v;
    int n;
  } arrays[] = {{"CamPos", c.CamPos, 3}, {"CamDir", c.CamDir, 3}, {"CamAngle", c.CamAngle, 3},
                {"CamFOV", c.CamFOV, 2}};
  char name[64];
  bool ok = true;
  while (ok && fscanf(f, "%63s", name) == 1) {
    bool known = false;
    for (auto &s : scalars) {
      if (strcmp(name, s.name) != 0) continue;
      known = true;
      ok = s.f ? fscanf(f, "%f", s.f) == 1 : fscanf(f, "%d", s.i) == 1;
    }
    for (auto &a : arrays) {
      if (strcmp(name, a.name) != 0) continue;
      known = true;
      for (int k = 0; k < a.n && ok; k++) ok = fscanf(f, "%f", &a.v[k]) == 1;
    }
    ok = ok && known;
  }
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage(argv[0]);
  std::string stage = argv[1];
  bool hsml_stage = stage == "hsml";
  bool view_stage = stage == "view";
  if (!hsml_stage && !view_stage && stage != "map") usage(argv[0]);
  int nfixed = hsml_stage ? 7 : view_stage ? 7 : 11;
  if (argc < nfixed) usage(argv[0]);
  const char *posfile = argv[2];
  int n = atoi(argv[3]);
  int desngb = hsml_stage ? atoi(argv[4]) : 32;
  const char *hsmlfile = hsml_stage ? nullptr : argv[4];
  float hmax = strtof(argv[5], nullptr);
  const char *slotfile = view_stage ? argv[5] : nullptr;
  if (view_stage) hmax = 0.0f;
  int npix = hsml_stage || view_stage ? 1 : atoi(argv[6]);
  float xmin = hsml_stage || view_stage ? 0.0f : strtof(argv[7], nullptr);
  float xmax = hsml_stage || view_stage ? 1.0f : strtof(argv[8], nullptr);
  float ymin = hsml_stage || view_stage ? 0.0f : strtof(argv[9], nullptr);
  const char *outfile = argv[nfixed - 1];
  int repeat = argc > nfixed ? atoi(argv[nfixed]) : 1;
  const char *logfile = argc > nfixed + 1 ? argv[nfixed + 1] : "/dev/null";
  if (n < 1 || npix < 1 || repeat < 1) usage(argv[0]);

  std::vector<float> pos0(3 * (size_t)n), hsml0((size_t)n, 0.0f);
  if (!read_floats(posfile, pos0.data(), pos0.size())) {
    fprintf(stderr, "cannot read %s\n", posfile);
    return 1;
  }
  if (hsmlfile && !read_floats(hsmlfile, hsml0.data(), hsml0.size())) {
    fprintf(stderr, "cannot read %s\n", hsmlfile);
    return 1;
  }
  HostCall c;
  c.SetParticles(n);
  c.Mass.assign((size_t)n, 1.0f / (float)n);
  c.DesDensNgb = desngb;
  c.Hmax = hmax;
  c.Xpixels = c.Ypixels = hsml_stage ? 1 : npix;
  c.Zpixels = 1;
  c.Xmin = hsml_stage ? 0.0f : xmin;
  c.Xmax = hsml_stage ? 1.0f : xmax;
  c.Ymin = hsml_stage ? 0.0f : ymin;
  c.Ymax = c.Ymin + (c.Xmax - c.Xmin);
  c.Zmin = 0.0f;
  c.Zmax = 4.0f;
  c.Tau = 1e30f;
  // Looking down -z from above the unit box: the image x, y axes are the
  // world x, y axes and every particle of [0,1]^3 lies in the depth range.
  c.CamPos[2] = 2.0f;
  c.FlagUseHsml = hsml_stage ? 0 : 1;
  c.FlagHsmlOnly = hsml_stage ? 1 : 0;
  if (slotfile && !read_slots(slotfile, c)) {
    fprintf(stderr, "cannot read the slots in %s\n", slotfile);
    return 1;
  }
  float camdir0[3] = {c.CamDir[0], c.CamDir[1], c.CamDir[2]};
  c.SizeOutputs();
  std::vector<float> &pos = c.Pos, &hsml = c.Hsml, &value = c.Value;
  float *camdir = c.CamDir;
  void **args = c.Argv();

  fflush(stdout);
  int saved_stdout = dup(1);
  int logfd = open(logfile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (saved_stdout < 0 || logfd < 0) {
    fprintf(stderr, "cannot redirect standard output to %s\n", logfile);
    return 1;
  }

  MallocFunc = counting_malloc;
  std::vector<double> times, cpu;
  long rss_before = -1, hwm_extra = -1;
  bool hwm_ok = true;
  for (int r = 0; r < repeat; r++) {
    memcpy(pos.data(), pos0.data(), pos0.size() * sizeof(float));
    memcpy(hsml.data(), hsml0.data(), hsml0.size() * sizeof(float));
    memcpy(camdir, camdir0, sizeof camdir0);
    AllocBytes = AllocCount = AllocLargest = 0;
    long before = status_kb("VmRSS:");
    hwm_ok = reset_hwm() && hwm_ok;
    dup2(logfd, 1);
    double c0 = process_cpu(), t0 = now();
    findVantorix(VTX_NARGS, args);
    double t1 = now(), c1 = process_cpu();
    fflush(stdout);
    dup2(saved_stdout, 1);
    long extra = status_kb("VmHWM:") - before;
    if (extra > hwm_extra) hwm_extra = extra;
    if (r == 0) rss_before = before;
    times.push_back(t1 - t0);
    cpu.push_back(c1 - c0);
  }
  close(logfd);

  bool ok = hsml_stage ? write_floats(outfile, hsml.data(), hsml.size())
                       : write_floats(outfile, value.data(), value.size());
  if (!ok) {
    fprintf(stderr, "cannot write %s\n", outfile);
    return 1;
  }
  printf("{\"stage\": \"%s\", \"threads\": %d, \"times_s\": [", stage.c_str(),
         omp_get_max_threads());
  for (size_t i = 0; i < times.size(); i++) printf("%s%.6f", i ? ", " : "", times[i]);
  printf("], \"cpu_s\": [");
  for (size_t i = 0; i < cpu.size(); i++) printf("%s%.6f", i ? ", " : "", cpu[i]);
  size_t nsizes = AllocCount < kMaxSizes ? AllocCount : kMaxSizes;
  for (size_t i = 0; i < nsizes; i++)
    if (AllocSizes[i] > AllocLargest) AllocLargest = AllocSizes[i];
  printf("], \"rss_before_kb\": %ld, \"stage_extra_kb\": %ld, \"hwm_reset\": %s, "
         "\"lib_alloc_bytes\": %zu, \"lib_alloc_count\": %zu, \"lib_alloc_largest\": %zu, "
         "\"lib_alloc_sizes\": [",
         rss_before, hwm_extra, hwm_ok ? "true" : "false", AllocBytes, AllocCount, AllocLargest);
  for (size_t i = 0; i < nsizes; i++) printf("%s%zu", i ? ", " : "", AllocSizes[i]);
  // Squared distances the neighbour search formed (last repeat).
  printf("], \"distances\": %lld}\n", hsml_stage ? SearchDistanceCount : 0LL);
  return 0;
}

// Random argument vectors over every slot, each call in a child process with
// guard pages around the host's arrays. A call must either return, with its
// inputs untouched (positions restored bit for bit), every output written
// and no NaN the header does not promise, or end with a documented status
// and its message; and it must do either within a time bound.
//
// The parent never calls the library, so forking it is safe (the OpenMP run
// time starts in each child). Environment: VANTORIX_FUZZ_SECONDS (time spent
// on new cases, default 3), VANTORIX_FUZZ_SEED (default 1),
// VANTORIX_FUZZ_CASE_SECONDS (bound on one call, default 60).
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vantorix.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// A sanitizer report must not pass for the node-budget status 1.
extern "C" const char *__asan_default_options() { return "exitcode=86"; }
extern "C" const char *__ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
#endif

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One fuzzed call, as the host holds it before the call.
struct Case {
  int NumPart = 0;
  std::vector<float> Pos, Hsml, Mass, Quantity;
  float Xmin, Xmax, Ymin, Ymax, Zmin, Zmax;
  int Xpixels, Ypixels, Zpixels, DesDensNgb;
  float Hmax;
  float CamPos[3], CamDir[3], CamAngle[3], CamFOV[2];
  int FlagUseHsml, FlagHsmlOnly;
  float Tau;
  size_t outputs = 0;  // floats in Value and in ValueQuantity
  int threads = 1;

  std::string Describe() const {
    std::ostringstream o;
    o << "N=" << NumPart << " X=[" << Xmin << "," << Xmax << "] Y=[" << Ymin << "," << Ymax << "] Z=[" << Zmin
      << "," << Zmax << "] pixels=" << Xpixels << "x" << Ypixels << "x" << Zpixels << " DesDensNgb=" << DesDensNgb
      << " Hmax=" << Hmax << " CamPos=(" << CamPos[0] << "," << CamPos[1] << "," << CamPos[2] << ") CamDir=("
      << CamDir[0] << "," << CamDir[1] << "," << CamDir[2] << ") CamAngle=(" << CamAngle[0] << "," << CamAngle[1]
      << "," << CamAngle[2] << ") CamFOV=(" << CamFOV[0] << "," << CamFOV[1] << ") flags=" << FlagUseHsml << ","
      << FlagHsmlOnly << " Tau=" << Tau << " threads=" << threads;
    if (NumPart > 0) o << " P[0]=(" << Pos[0] << "," << Pos[1] << "," << Pos[2] << ")";
    return o.str();
  }
};

template <class T>
T Pick(std::mt19937_64 &rng, std::initializer_list<T> choices) {
  return choices.begin()[rng() % choices.size()];
}

float Extent(std::mt19937_64 &rng, float lo) {
  return Pick<float>(rng, {lo + 1.0f, lo + 2.0f, lo + 0.5f, lo, lo - 1.0f, kNaN, kInf, lo + 1e-30f, lo + 1e30f});
}

int Pixels(std::mt19937_64 &rng) { return Pick<int>(rng, {-1, 0, 1, 1, 2, 3, 7, 8, 16, 33}); }

Case MakeCase(std::mt19937_64 &rng) {
  Case c;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int counts[] = {0, 1, 2, 3, 5, 17, 64, 200, 1000, -1, -5, INT_MIN};
  c.NumPart = counts[rng() % (sizeof counts / sizeof counts[0])];
  const size_t n = c.NumPart > 0 ? (size_t)c.NumPart : 0;
  const float scale = Pick<float>(rng, {1.0f, 1.0f, 1.0f, 1e-30f, 1e6f, 1e18f, 1e37f});
  const float special = Pick<float>(rng, {0.0f, 0.0f, 0.02f, 0.2f});  // share of special coordinates
  c.Pos.resize(3 * n);
  for (size_t i = 0; i < n; i++)
    for (int j = 0; j < 3; j++) {
      float x = (2 * u(rng) - 1) * scale;
      if (u(rng) < special) x = Pick<float>(rng, {kNaN, kInf, -kInf, -0.0f, 1e38f, -3e38f, 1e-42f});
      c.Pos[3 * i + j] = x;
    }
  if (n > 1 && rng() % 3 == 0)  // coincident particles
    for (size_t i = 1; i < n; i++)
      if (rng() % 2) memcpy(&c.Pos[3 * i], &c.Pos[3 * (rng() % i)], 3 * sizeof(float));
  c.Hsml.resize(n);
  const int hsmlMode = (int)(rng() % 3);
  for (size_t i = 0; i < n; i++)
    c.Hsml[i] = hsmlMode == 0 ? 0.0f : hsmlMode == 1 ? u(rng) * scale : (rng() % 2 ? 0.0f : -0.0f);
  c.Mass.resize(n);
  c.Quantity.resize(n);
  for (size_t i = 0; i < n; i++) {
    c.Mass[i] = 0.1f + u(rng);
    c.Quantity[i] = 2 * u(rng) - 1;
  }

  c.Xmin = -scale * u(rng);
  c.Xmax = rng() % 4 ? -c.Xmin : Extent(rng, c.Xmin);
  c.Ymin = rng() % 4 ? c.Xmin : Pick<float>(rng, {kNaN, -kInf, 0.0f});
  c.Ymax = c.Ymin + 1;
  c.Zmin = rng() % 4 ? -2 * scale : Pick<float>(rng, {0.0f, kNaN, -kInf, 1.0f});
  c.Zmax = rng() % 4 ? 2 * scale : Extent(rng, c.Zmin);

  c.Xpixels = Pixels(rng);
  c.Ypixels = Pixels(rng);
  c.Zpixels = Pixels(rng);
  if (rng() % 8 == 0) {  // large counts: refused products, or one long axis
    const int big[][3] = {{INT_MAX, INT_MAX, 3}, {INT_MIN, 1, 1}, {INT_MIN, INT_MIN, INT_MIN}, {46341, 46341, 1},
                          {INT_MAX, 1, 1},       {65537, 3, 1},  {1, 65537, 2},             {-65537, -65537, 1}};
    const int *b = big[rng() % 8];
    c.Xpixels = b[0];
    c.Ypixels = b[1];
    c.Zpixels = b[2];
  }
  const int k = c.NumPart > 0 ? c.NumPart : 1;
  c.DesDensNgb = Pick<int>(rng, {0, 1, 2, 8, 32, k, k + 1, -1});
  c.Hmax = Pick<float>(rng, {0.0f, -1.0f, kNaN, kInf, 1e-44f, 0.5f * scale, 2 * scale, 1e30f, 3e38f});

  for (int j = 0; j < 3; j++) c.CamPos[j] = (2 * u(rng) - 1) * scale;
  if (rng() % 10 == 0) c.CamPos[rng() % 3] = Pick<float>(rng, {kNaN, kInf});
  switch (rng() % 7) {
    case 0: c.CamDir[0] = 0; c.CamDir[1] = 0; c.CamDir[2] = -1; break;
    case 1: c.CamDir[0] = 0; c.CamDir[1] = 0; c.CamDir[2] = 0; break;  // rebuilt from CamAngle
    case 2: c.CamDir[0] = 0; c.CamDir[1] = 1; c.CamDir[2] = 0; break;
    case 3: c.CamDir[0] = 0; c.CamDir[1] = -1; c.CamDir[2] = 0; break;
    case 4: c.CamDir[0] = kNaN; c.CamDir[1] = 0; c.CamDir[2] = 1; break;
    default:
      for (int j = 0; j < 3; j++) c.CamDir[j] = 2 * u(rng) - 1;
  }
  for (int j = 0; j < 3; j++) c.CamAngle[j] = rng() % 12 ? 8 * u(rng) - 4 : kNaN;
  const float half_pi = (float)M_PI_2;
  for (int j = 0; j < 2; j++)
    c.CamFOV[j] = Pick<float>(rng, {0.0f, 0.0f, 0.0005f, 0.001f, 0.3f, 1.0f, half_pi - 1e-3f, half_pi, 1.6f, 2.0f,
                                    30.0f, kNaN, -0.5f, kInf});
  c.FlagUseHsml = Pick<int>(rng, {0, 0, 1, 7});
  c.FlagHsmlOnly = Pick<int>(rng, {0, 0, 1, -2});
  c.Tau = Pick<float>(rng, {1.0f, 1e-3f, 0.0f, -1.0f, kNaN, kInf, 1e30f});

  // The host sizes its outputs as the image needs them; beyond a few
  // million floats only one, since such an image must be refused first.
  // A grid the library would really allocate stays small.
  const __int128 cells = (__int128)c.Xpixels * c.Ypixels * c.Zpixels;
  const __int128 pixels = (__int128)c.Xpixels * c.Ypixels;
  if (c.Xpixels > 0 && c.Ypixels > 0 && c.Zpixels > 0 && cells <= INT_MAX && 2 * pixels <= INT_MAX &&
      cells > (1 << 22))
    c.Zpixels = 1;
  if (c.Xpixels > 0 && c.Ypixels > 0) c.outputs = 2 * pixels <= (1 << 24) ? (size_t)(2 * pixels) : 1;
  c.threads = 1 + (int)(rng() % 4);
  return c;
}

// An array with inaccessible pages on both sides, the data flush against the
// one after it.
struct Guarded {
  char *base = nullptr;
  size_t length = 0;
  float *data = nullptr;
  explicit Guarded(const std::vector<float> &v) : Guarded(v.size()) {
    if (!v.empty()) memcpy(data, v.data(), v.size() * sizeof(float));
  }
  explicit Guarded(size_t count) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t bytes = count * sizeof(float), pages = (bytes + page - 1) / page;
    length = (pages + 2) * page;
    base = (char *)mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) _exit(80);
    mprotect(base, page, PROT_NONE);
    mprotect(base + (pages + 1) * page, page, PROT_NONE);
    data = (float *)(base + (pages + 1) * page - bytes);
  }
};

bool SameBits(const void *a, const void *b, size_t bytes) { return bytes == 0 || memcmp(a, b, bytes) == 0; }

// Fails the child with a reason on standard error.
[[noreturn]] void Fail(int code, const std::string &why) {
  fprintf(stderr, "CHECK FAILED: %s\n", why.c_str());
  fflush(stderr);
  _exit(code);
}

const uint32_t kSentinel = 0x7fc0beefu;  // a NaN no computation yields

bool IsSentinel(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b == kSentinel;
}

// The child: the call and every check of a call that returns.
[[noreturn]] void RunChild(const Case &c) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // nothing leaked yet; no leak check when the library ends the process
#endif
  omp_set_num_threads(c.threads);
  Guarded pos(c.Pos), hsml(c.Hsml), mass(c.Mass), quantity(c.Quantity), value(c.outputs), valueq(c.outputs);
  float sentinel;
  memcpy(&sentinel, &kSentinel, 4);
  for (size_t k = 0; k < c.outputs; k++) value.data[k] = valueq.data[k] = sentinel;
  Case s = c;  // the scalars and small arrays the call sees
  void *argv[VTX_NARGS] = {&s.NumPart, pos.data,   hsml.data,     mass.data,     quantity.data, &s.Xmin,
                           &s.Xmax,    &s.Ymin,    &s.Ymax,       &s.Zmin,       &s.Zmax,       &s.Xpixels,
                           &s.Ypixels, &s.Zpixels, &s.DesDensNgb, &s.Hmax,       s.CamPos,      s.CamDir,
                           s.CamAngle, s.CamFOV,   value.data,    valueq.data,   &s.FlagUseHsml, &s.Tau,
                           &s.FlagHsmlOnly};
  int rc = findVantorix(VTX_NARGS, argv);
  fflush(stdout);
  if (rc != 0) Fail(91, "returned " + std::to_string(rc));

  const size_t n = c.NumPart > 0 ? (size_t)c.NumPart : 0;
  if (!SameBits(pos.data, c.Pos.data(), 3 * n * sizeof(float))) Fail(92, "positions not restored");
  if (!SameBits(mass.data, c.Mass.data(), n * sizeof(float)) ||
      !SameBits(quantity.data, c.Quantity.data(), n * sizeof(float)))
    Fail(92, "Mass or Quantity changed");
  Case t = s;
  memcpy(t.CamDir, c.CamDir, sizeof t.CamDir);  // made unit length by an image
  if (!SameBits(&t.NumPart, &c.NumPart, sizeof(int)) || !SameBits(&t.Xmin, &c.Xmin, 6 * sizeof(float)) ||
      t.Xpixels != c.Xpixels || t.Ypixels != c.Ypixels || t.Zpixels != c.Zpixels || t.DesDensNgb != c.DesDensNgb ||
      !SameBits(&t.Hmax, &c.Hmax, 4) || !SameBits(t.CamPos, c.CamPos, 12) || !SameBits(t.CamAngle, c.CamAngle, 12) ||
      !SameBits(t.CamFOV, c.CamFOV, 8) || t.FlagUseHsml != c.FlagUseHsml || t.FlagHsmlOnly != c.FlagHsmlOnly ||
      !SameBits(&t.Tau, &c.Tau, 4))
    Fail(92, "a scalar or camera input changed");
  if (c.FlagHsmlOnly != 0 && !SameBits(s.CamDir, c.CamDir, 12)) Fail(92, "CamDir changed without an image");

  bool finite_input = std::isfinite(c.Hmax);
  for (float x : c.Pos) finite_input = finite_input && std::isfinite(x);
  for (size_t i = 0; i < n; i++) {
    const float h = hsml.data[i];
    if (c.FlagUseHsml != 0 || c.Hsml[i] != 0) {
      if (!SameBits(&h, &c.Hsml[i], 4)) Fail(93, "a given smoothing length changed at " + std::to_string(i));
      continue;
    }
    if (!(h >= 0)) Fail(93, "smoothing length " + std::to_string(h) + " at " + std::to_string(i));
    if (finite_input && !std::isfinite(h)) Fail(93, "infinite smoothing length for finite input at " + std::to_string(i));
  }

  const bool image = c.FlagHsmlOnly == 0;
  // A weight beyond the float range (mass over a minute pixel area) is
  // +inf, and the sums and means it enters may become NaN: NaN is allowed
  // only beside such an overflow.
  bool overflow = false;
  for (size_t k = 0; k < c.outputs; k++) overflow = overflow || std::isinf(value.data[k]);
  for (size_t k = 0; k < c.outputs; k++) {
    const float v = value.data[k], q = valueq.data[k];
    if (!image) {
      if (!IsSentinel(v) || !IsSentinel(q)) Fail(94, "an output written without an image");
      continue;
    }
    if (IsSentinel(v) || IsSentinel(q)) Fail(94, "output " + std::to_string(k) + " not written");
    const bool nan_allowed = overflow || (k % 2 == 0 && std::isnan(c.Tau));  // or channel 0 with a NaN Tau
    if (!nan_allowed && (std::isnan(v) || std::isnan(q)))
      Fail(94, "NaN in output " + std::to_string(k) + ": " + std::to_string(v) + " " + std::to_string(q));
  }
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check()) Fail(95, "leak after a returned call");
#endif
  _exit(0);
}

// What each documented status prints before it ends the process.
const std::map<int, const char *> kStatusMessages = {
    {VTX_EXIT_NODE_BUDGET, "of tree-nodes reached."},
    {VTX_EXIT_ALLOC_TREE, "failed to allocate memory for"},
    {VTX_EXIT_ALLOC_NEXTNODE, "'Nextnode' array"},
    {VTX_EXIT_ALLOC_FATHER, "'Father' array"},
    {VTX_EXIT_ALLOC_GRID, "Failed to allocate the depth grid"},
    {VTX_EXIT_GRID_TOO_LARGE, "must fit an int. Terminating."},
    {VTX_EXIT_BAD_DESDENSNGB, "is below 1: there is no neighbour to find."},
    {VTX_EXIT_NEGATIVE_HMAX, "is negative or not a number"},
    {VTX_EXIT_ALLOC_PEANO, "for the Peano-Hilbert vector"},
    {VTX_EXIT_NEGATIVE_NUMPART, "is negative: there is no such number of particles"},
    {VTX_EXIT_BAD_POSITIONS, "the neighbour search can measure"},
    {VTX_EXIT_BAD_FOV, "field-of-view half-angles must be numbers below pi/2"},
    {VTX_EXIT_CAMERA, "Unexpected value of EpsXDash^2"},
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double EnvNumber(const char *name, double fallback) {
  const char *v = getenv(name);
  return v && *v ? atof(v) : fallback;
}

// Runs one case in a child; returns "" or what went wrong.
std::string RunCase(const Case &c, double bound_seconds, int *status_seen) {
  const std::string stem = "/tmp/vtx_fuzz_" + std::to_string(getpid());
  const std::string out = stem + ".out", err = stem + ".err";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(81);
    RunChild(c);
  }
  int wstatus = 0;
  const double start = omp_get_wtime();
  bool hung = false;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (omp_get_wtime() - start > bound_seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      hung = true;
      break;
    }
    usleep(500);
  }
  const std::string text = ReadFile(out), errors = ReadFile(err);
  unlink(out.c_str());
  unlink(err.c_str());
  *status_seen = -1;
  if (hung) return "no end within " + std::to_string(bound_seconds) + " s";
  if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos)
    return "sanitizer report:\n" + errors.substr(0, 3000);
  if (WIFSIGNALED(wstatus)) return "killed by signal " + std::to_string(WTERMSIG(wstatus)) + "\n" + errors;
  const int status = WEXITSTATUS(wstatus);
  *status_seen = status;
  if (status == 0) return "";
  auto m = kStatusMessages.find(status);
  if (m == kStatusMessages.end()) return "status " + std::to_string(status) + ": " + errors.substr(0, 2000);
  if (text.find(m->second) == std::string::npos)
    return "status " + std::to_string(status) + " without its message; output ends:\n" +
           text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
  return "";
}

TEST(Fuzz, EveryCallReturnsSoundlyOrEndsWithADocumentedStatus) {
  const double budget = EnvNumber("VANTORIX_FUZZ_SECONDS", 3);
  const double bound = EnvNumber("VANTORIX_FUZZ_CASE_SECONDS", 60);
  const unsigned long seed = (unsigned long)EnvNumber("VANTORIX_FUZZ_SEED", 1);
  std::map<int, int> seen;  // exit status -> cases
  const double start = omp_get_wtime();
  int cases = 0, failures = 0;
  for (; cases < 20 || omp_get_wtime() - start < budget; cases++) {
    std::mt19937_64 rng(seed * 1000003ull + (unsigned long long)cases);
    const Case c = MakeCase(rng);
    int status = -1;
    std::string why = RunCase(c, bound, &status);
    seen[status]++;
    if (!why.empty()) {
      ADD_FAILURE() << "seed " << seed << " case " << cases << ": " << why << "\n  " << c.Describe();
      if (++failures >= 5) break;
    }
  }
  std::ostringstream summary;
  for (const auto &s : seen) summary << " status " << s.first << ": " << s.second;
  printf("%d fuzzed calls (seed %lu):%s\n", cases, seed, summary.str().c_str());
}

}  // namespace

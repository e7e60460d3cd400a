// The fast deposition (kernel rows several pixels at a time at every vector
// width, cached weights, quotients through a reciprocal, tiles or locks)
// against the plain pixel-by-pixel form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "test_image_util.h"

namespace {

struct Scene {
  const char *name;
  bool perspective;
  int X, Y, Z;
  float hmax;
};

// Footprints from below a pixel to wider than the weight cache (256^2
// cells), odd and even row lengths, edges crossed on every side, depths
// outside the range; masses of either sign, zero and NaN.
HostCall MakeScene(const Scene &sc, unsigned seed) {
  HostCall c = ImageCall(400);
  c.Xpixels = sc.X;
  c.Ypixels = sc.Y;
  c.Zpixels = sc.Z;
  c.Hmax = sc.hmax;
  c.Tau = 50;
  c.CamPos[2] = 3;
  c.Zmin = 1.5f;
  c.Zmax = 4.5f;
  c.Ymin = -1.2f;
  c.CamAngle[2] = 0.3f;
  if (sc.perspective) c.CamFOV[0] = c.CamFOV[1] = 0.4f;
  c.SizeOutputs();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  for (int i = 0; i < c.NumPart; i++) {
    float x = 2.6f * u(rng) - 1.3f, y = 2.6f * u(rng) - 1.3f, z = 3.6f * u(rng) - 1.8f;
    float r = u(rng);
    float h = r < 0.3f ? 0.002f * u(rng) : r < 0.9f ? 0.1f * u(rng) : 1.2f * u(rng);
    float m = u(rng) - 0.2f;
    if (i % 97 == 5) m = 0;
    PlaceParticle(c, i, x, y, z, h, m, 10 * u(rng) - 3);
  }
  // Exactly on pixel centres and corners of the orthographic grid.
  PlaceParticle(c, 0, PixelCentre(3), PixelCentre(3), 0, 0.4f, 1, 2);
  PlaceParticle(c, 1, -0.5f, 0.5f, 0, 0.5f, 1, 2);
  c.Mass[7] = NAN;
  return c;
}

const Scene kScenes[] = {
    {"ortho_1_slice", false, 64, 48, 1, 100},
    {"ortho_3_slices_odd", false, 37, 29, 3, 100},
    {"ortho_wide_footprints", false, 300, 300, 2, 100},
    {"perspective_1_slice", true, 64, 48, 1, 100},
    {"perspective_4_slices", true, 41, 33, 4, 0.05f},
};

struct Image {
  std::vector<float> value, quantity;
};

Image RenderScene(const Scene &sc, unsigned seed, bool plain, int threads, int simd = 0) {
  HostCall c = MakeScene(sc, seed);
  DepositPlain = plain;
  SimdForm = simd;
  {
    ThreadScope t(threads);
    Render(c);
  }
  DepositPlain = 0;
  SimdForm = 0;
  return {c.Value, c.ValueQuantity};
}

struct Form {
  int form;
  const char *name;
};
const Form kForms[] = {{VTX_SIMD_SSE2, "sse2"}, {VTX_SIMD_AVX2, "avx2"}, {VTX_SIMD_AVX512, "avx512"}};

bool CpuRuns(const Form &f) {
  __builtin_cpu_init();
  if (f.form == VTX_SIMD_AVX512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (f.form == VTX_SIMD_AVX2) return __builtin_cpu_supports("avx2");
  return true;
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class FastDeposit : public testing::TestWithParam<Scene> {};

// Every vector width the processor runs: the same bits as the plain form.
TEST_P(FastDeposit, OneThreadBitForBitEqualToPlain) {
  for (unsigned seed : {1u, 2u, 3u}) {
    Image plain = RenderScene(GetParam(), seed, true, 1);
    for (const Form &f : kForms) {
      if (!CpuRuns(f)) continue;
      Image fast = RenderScene(GetParam(), seed, false, 1, f.form);
      EXPECT_TRUE(SameBits(fast.value, plain.value)) << f.name << ", seed " << seed;
      EXPECT_TRUE(SameBits(fast.quantity, plain.quantity)) << f.name << ", seed " << seed;
    }
    int lit = 0;
    for (size_t k = 1; k < plain.value.size(); k += 2) lit += plain.value[k] != 0;
    EXPECT_GT(lit, 0);
  }
}

// Footprints taller than the row buffer (1024 pixels) go the plain way.
TEST(FastDeposit, TallFootprintsBitForBitEqualToPlain) {
  const Scene sc = {"tall", false, 2100, 3, 1, 100};
  auto run = [&](bool plain) {
    HostCall c = ImageCall(4);
    c.Xpixels = sc.X;
    c.Ypixels = sc.Y;
    c.SizeOutputs();
    for (int i = 0; i < 4; i++) PlaceParticle(c, i, 0.3f * i - 0.5f, 0.1f * i - 0.9f, 0, 0.52f + 0.01f * i, 1, i);
    DepositPlain = plain;
    {
      ThreadScope t(1);
      Render(c);
    }
    DepositPlain = 0;
    return c;
  };
  HostCall plain = run(true), fast = run(false);
  EXPECT_TRUE(SameBits(fast.Value, plain.Value));
  EXPECT_TRUE(SameBits(fast.ValueQuantity, plain.ValueQuantity));
  EXPECT_GT(TotalPlainWeight(plain), 0);
}

// Row by row, in double before any rounding to float hides a difference:
// random runs of every length up to a few vector widths, pixels across the
// kernel's edge and its two halves, masses of either sign, zero and NaN;
// the deposits by division and through the reciprocal.
TEST(FastDeposit, RowFormsBitForBitEqualToPlain) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (int trial = 0; trial < 400; trial++) {
    const int n = trial % 37;
    const double h = 0.3 + 40 * u(rng), pos1 = 50 * u(rng);
    const double dx = (u(rng) - 0.5) * 2.2 * h;
    // One element past each row: a sentinel the forms must not write.
    std::vector<double> dy2(n + 1, 7.0), w0(n + 1, 7.0), w(n + 1, 7.0);
    for (int j = 0; j < n; j++) {
      double dy = trial % 5 == 0 ? (u(rng) - 0.5) * 2.4 * h : j + 0.5 - pos1 * 0.01;
      dy2[j] = dy * dy;
    }
    const double masses[] = {1.0, -0.7, 0.0, NAN};
    const double mass = masses[trial % 4], mq = 3.3 * u(rng) - 1, sum = 0.1 + u(rng), pw = 1e-3 + u(rng);
    kernel_row_form(0, dx * dx, dy2.data(), n, h, w0.data());
    for (int j = 0; j < n; j++) w0[j] = std::fabs(w0[j]);  // deposits take kernel values >= 0
    std::vector<float> dm0(n + 1, 7.0f), dq0(n + 1, 7.0f), dm(n + 1, 7.0f), dq(n + 1, 7.0f);
    row_deposits_form(0, w0.data(), n, mass, mq, sum, pw, false, dm0.data(), dq0.data());
    for (const Form &f : kForms) {
      if (!CpuRuns(f)) continue;
      kernel_row_form(f.form, dx * dx, dy2.data(), n, h, w.data());
      for (int j = 0; j < n; j++) w[j] = std::fabs(w[j]);
      EXPECT_EQ(memcmp(w.data(), w0.data(), n * sizeof(double)), 0) << f.name << ", trial " << trial;
      for (bool recip : {false, true}) {
        row_deposits_form(f.form, w0.data(), n, mass, mq, sum, pw, recip, dm.data(), dq.data());
        EXPECT_EQ(memcmp(dm.data(), dm0.data(), n * sizeof(float)), 0) << f.name << ", trial " << trial;
        EXPECT_EQ(memcmp(dq.data(), dq0.data(), n * sizeof(float)), 0) << f.name << ", trial " << trial;
      }
      EXPECT_TRUE(w[n] == 7.0 && dm[n] == 7.0f && dq[n] == 7.0f) << f.name << " wrote past the row of " << n;
    }
  }
}

// Deposits through the reciprocal where the quotient lies at or next to a
// point halfway between two floats (the divisions' double rounds one way,
// a product a few units off could round the other), at the edges of the
// float range (subnormal floats, overflow) and with masses, sums and
// weights at the limits: the same floats as the divisions.
TEST(FastDeposit, ReciprocalDepositsAtRoundingBoundaries) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  const int n = 19;
  int cases = 0;
  for (int trial = 0; trial < 300; trial++) {
    const double sum = 0.5 + 900 * u(rng), pw = std::pow(10.0, -8 + 10 * u(rng));
    double mass = 1e-6 * (0.5 + u(rng)), target;
    const int kind = trial % 6;
    if (kind < 3) {  // a float midpoint
      float f = (float)(std::pow(2.0, -60 + 80 * u(rng)) * (1 + u(rng)));
      target = ((double)f + (double)std::nextafter(f, INFINITY)) / 2;
    } else if (kind == 3) {  // around the smallest normal float and below
      target = 0x1p-126 * (0.25 + 2 * u(rng));
    } else if (kind == 4) {  // around the largest float
      target = 3.4028234663852886e38 * (0.999999 + 2e-6 * u(rng));
    } else {  // around 2^-200 and far below
      target = 0x1p-200 * (0.5 + u(rng));
      mass = 1e-30;
    }
    // Kernel values from a few units below to a few units above the one
    // that makes mass * w / sum / pw the target.
    std::vector<double> w(n);
    double w_mid = target * pw * sum / mass;
    for (int j = 0; j < n; j++) {
      w[j] = w_mid;
      for (int k = 0; k < std::abs(j - n / 2) * 3; k++) w[j] = std::nextafter(w[j], j < n / 2 ? 0.0 : INFINITY);
    }
    const double mq = trial % 2 ? -mass : 3 * mass;
    std::vector<float> dm0(n), dq0(n), dm(n), dq(n);
    row_deposits_form(0, w.data(), n, mass, mq, sum, pw, false, dm0.data(), dq0.data());
    for (const Form &f : kForms) {
      if (!CpuRuns(f)) continue;
      row_deposits_form(f.form, w.data(), n, mass, mq, sum, pw, true, dm.data(), dq.data());
      EXPECT_EQ(memcmp(dm.data(), dm0.data(), n * sizeof(float)), 0) << f.name << ", trial " << trial;
      EXPECT_EQ(memcmp(dq.data(), dq0.data(), n * sizeof(float)), 0) << f.name << ", trial " << trial;
      cases++;
    }
  }
  // Factors at the limits: infinite or huge masses, sums and weights.
  const double limits[][3] = {{INFINITY, 1, 1}, {1e308, 1, 1e-300}, {1, 1e-300, 1e-300}, {1, 1e300, 1e300},
                              {3e38, 1e-10, 1e-30}, {-0.0, 1, 1}};
  std::vector<double> w = {0.0, 1e-300, 0.5, 1.0, 2.5, 1e-40};
  for (const auto &l : limits) {
    std::vector<float> dm0(w.size()), dq0(w.size()), dm(w.size()), dq(w.size());
    row_deposits_form(0, w.data(), (int)w.size(), l[0], -l[0], l[1], l[2], false, dm0.data(), dq0.data());
    for (const Form &f : kForms) {
      if (!CpuRuns(f)) continue;
      row_deposits_form(f.form, w.data(), (int)w.size(), l[0], -l[0], l[1], l[2], true, dm.data(), dq.data());
      EXPECT_EQ(memcmp(dm.data(), dm0.data(), w.size() * sizeof(float)), 0) << f.name << ", mass " << l[0];
      EXPECT_EQ(memcmp(dq.data(), dq0.data(), w.size() * sizeof(float)), 0) << f.name << ", mass " << l[0];
    }
  }
  EXPECT_GT(cases, 0);
}

// Which form runs: the widest the processor has, AVX-512 included, capped
// by VANTORIX_SIMD (unknown values ignored), never one the processor lacks.
TEST(FastDeposit, VectorFormChoice) {
  int widest = VTX_SIMD_SSE2;
  for (const Form &f : kForms)
    if (CpuRuns(f)) widest = f.form;
  const int avx2 = std::min(widest, (int)VTX_SIMD_AVX2);
  struct Case {
    const char *env;  // nullptr: unset
    int simd, expect;
  } cases[] = {{nullptr, 0, widest},
               {"sse2", 0, VTX_SIMD_SSE2},
               {"avx2", 0, avx2},
               {"avx512", 0, widest},
               {"bogus", 0, widest},
               {"sse2", VTX_SIMD_AVX512, widest},  // the test switch comes first
               {nullptr, VTX_SIMD_AVX2, avx2}};
  for (const Case &c : cases) {
    if (c.env)
      setenv("VANTORIX_SIMD", c.env, 1);
    else
      unsetenv("VANTORIX_SIMD");
    SimdForm = c.simd;
    testing::internal::CaptureStderr();
    EXPECT_EQ(deposit_simd_form(), c.expect) << (c.env ? c.env : "unset") << ", switch " << c.simd;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!err.empty(), c.env && !strcmp(c.env, "bogus") && c.simd == 0) << err;
  }
  SimdForm = 0;
  unsetenv("VANTORIX_SIMD");
}

INSTANTIATE_TEST_SUITE_P(Scenes, FastDeposit, testing::ValuesIn(kScenes),
                         [](const testing::TestParamInfo<Scene> &i) { return std::string(i.param.name); });

// Fails one request of the call: the column locks (the third, after the
// two grid arrays) or the first thread's scratch.
int g_fail_at = 0;
void *FailOne(size_t n) { return --g_fail_at == 0 ? nullptr : malloc(n); }

bool CloseImages(const Image &a, const Image &b, std::string *why) {
  float peak = 0;
  for (float v : a.value)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  for (size_t i = 0; i < a.value.size(); i++) {
    for (int ch = 0; ch < 2; ch++) {
      float x = ch == 0 ? a.value[i] : a.quantity[i], y = ch == 0 ? b.value[i] : b.quantity[i];
      if (std::isnan(x) && std::isnan(y)) continue;
      float tol = ch == 0 ? 1e-5f * std::fabs(x) + 1e-6f * peak : 1e-3f * (std::fabs(x) + 1);
      if (!(std::fabs(x - y) <= tol)) {
        *why = "element " + std::to_string(i) + ": " + std::to_string(x) + " vs " + std::to_string(y);
        return false;
      }
    }
  }
  return true;
}

// A team deposits in tiles, each tile's particles in index order: every
// cell gets its additions in the one-thread order, so the image is the
// one-thread image bit for bit, fast or plain; also with team sizes that
// leave tiles small or empty, and with chunks of a few particles (lists
// that overflow and are shortened).
TEST_P(FastDeposit, TeamsInTilesBitForBitEqualToOneThread) {
  for (unsigned seed : {1u, 2u}) {
    Image one = RenderScene(GetParam(), seed, false, 1);
    struct Run {
      int threads;
      bool plain;
      int chunk;
    } runs[] = {{2, false, 0}, {3, true, 0}, {7, false, 0}, {4, false, 37}, {7, false, 2}};
    for (const Run &r : runs) {
      DepositTileChunk = r.chunk;
      Image team = RenderScene(GetParam(), seed, r.plain, r.threads);
      DepositTileChunk = 0;
      EXPECT_TRUE(SameBits(team.value, one.value))
          << r.threads << " threads, plain " << r.plain << ", chunk " << r.chunk << ", seed " << seed;
      EXPECT_TRUE(SameBits(team.quantity, one.quantity))
          << r.threads << " threads, plain " << r.plain << ", chunk " << r.chunk << ", seed " << seed;
    }
  }
}

// The runtime may give a parallel region fewer threads than asked for (here
// a call from one thread of the host's own region, nesting off; likewise
// with dynamic teams): every particle is still deposited, in the same order.
TEST(FastDeposit, SmallerTeamThanAskedForGivesTheOneThreadImage) {
  const Scene &sc = kScenes[1];
  Image one = RenderScene(sc, 3, false, 1);
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  Image team;
#pragma omp parallel num_threads(2)
#pragma omp master
  team = RenderScene(sc, 3, false, 4);
  omp_set_max_active_levels(levels);
  EXPECT_TRUE(SameBits(team.value, one.value));
  EXPECT_TRUE(SameBits(team.quantity, one.quantity));
}

// Without the tiles (the switch, or their storage failing: the third
// request, after the two grid arrays), a team shares the grid by column
// locks or atomic additions: the same image up to the order of additions.
TEST(FastDeposit, TeamsAgreeWithOneThreadHoweverTheGridIsShared) {
  const Scene &sc = kScenes[1];
  Image one = RenderScene(sc, 4, true, 1);
  {
    g_fail_at = 3;
    MallocFunc = FailOne;
    Image team = RenderScene(sc, 4, false, 4);
    MallocFunc = malloc;
    std::string why;
    EXPECT_TRUE(CloseImages(one, team, &why)) << "band storage failing: " << why;
  }
  DepositLocked = 1;
  struct Mode {
    const char *name;
    bool plain;
    int failRequest;  // 0: none
  } modes[] = {{"fast, column locks", false, 0},
               {"plain, column locks", true, 0},
               {"fast, atomic adds (no locks)", false, 3},
               {"fast and plain mixed (one thread without scratch)", false, 4}};
  for (const Mode &m : modes) {
    g_fail_at = m.failRequest;
    if (m.failRequest) MallocFunc = FailOne;
    Image team = RenderScene(sc, 4, m.plain, 4);
    MallocFunc = malloc;
    std::string why;
    EXPECT_TRUE(CloseImages(one, team, &why)) << m.name << ": " << why;
  }
  DepositLocked = 0;
}

}  // namespace

namespace {

// A grid of 4 MB or more lies on a huge-page boundary inside a larger block,
// and the tiles' per-particle arrays share one block: a team in tiles and
// one thread give the same bits as the plain form there too (an array laid
// past its block's end shows under the address sanitizer).
TEST(FastDeposit, LargeGridOnHugePagesBitForBitEqualToPlain) {
  const Scene large = {"ortho_4_slices_4MB", false, 512, 512, 4, 0.1f};
  Image plain = RenderScene(large, 5, true, 1);
  for (int threads : {1, 4}) {
    Image fast = RenderScene(large, 5, false, threads);
    EXPECT_TRUE(SameBits(fast.value, plain.value)) << threads << " threads";
    EXPECT_TRUE(SameBits(fast.quantity, plain.quantity)) << threads << " threads";
  }
}

}  // namespace

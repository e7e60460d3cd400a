// Inputs that used to run for hours, end the process on finite data or give
// wrong smoothing lengths: wide footprints, softening without an image,
// node-budget growth, fields of view, grid-size overflow, negative counts
// and positions near the float limit, a thread team that cannot start.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "allvars.h"
#include "deposit.h"
#include "proto.h"
#include "test_image_util.h"
#include "test_particles.h"

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// Runs `body` in a child that must end with status 0 within `seconds` (a
// guard against calls that never finish, far above what they take); the
// child's failures are shown with its standard output.
void ExpectFinishes(unsigned seconds, const std::function<void()> &body) {
  EXPECT_EXIT(
      {
        PrepareChild();
        alarm(seconds);
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  std::string out = ChildStdout();
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "child output:\n" << out.substr(0, 4000);
}

double Kernel(double u) {
  if (u < 0.5) return ((u - 1) * 15.278874536822 * u) * u + 2.54647908947;
  return 5.092958178941 * (1 - u) * (1 - u) * (1 - u);
}

// The normalisation as the pixel-by-pixel deposition forms it.
double PixelSum(double pos0, double pos1, double h) {
  double sum = 0;
  for (int ix = (int)floor(pos0 - h + 0.5); ix <= (int)floor(pos0 + h - 0.5); ix++)
    for (int iy = (int)floor(pos1 - h + 0.5); iy <= (int)floor(pos1 + h - 0.5); iy++) {
      double dx = ix + 0.5 - pos0, dy = iy + 0.5 - pos1, r2 = dx * dx + dy * dy;
      if (r2 < h * h) sum += Kernel(sqrt(r2) / h);
    }
  return sum;
}

// ---------------------------------------------------------------------------
// Wide footprints

TEST(WideFootprint, PlaneIntegralAgreesWithThePixelSum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> off(0, 1);
  for (double h : {512.01, 700.3, 1500.7})
    for (int t = 0; t < 2; t++) {
      double p0 = 100 * off(rng), p1 = -50 * off(rng);
      double full = PixelSum(p0, p1, h);
      EXPECT_NEAR(kernel_plane_sum(h) / full, 1.0, 1e-12) << "h " << h;
    }
}

// One particle seen through a 16 x 16 image of [-1, 1]^2 with a footprint of
// `h` pixels' radius centred on pixel (5, 9); Value's plain channel holds
// mass * w / sum / pixel area.
HostCall WideParticle(float h) {
  HostCall c = ImageCall(1);
  c.Xpixels = c.Ypixels = 16;
  c.Hmax = 1e6f;
  c.SizeOutputs();
  PlaceParticle(c, 0, -1 + 0.125f * 5.5f, -1 + 0.125f * 9.5f, 0, h * 0.125f, 3);
  return c;
}

TEST(WideFootprint, UpTo1024PixelsTheSumIsThePixelSum) {
  // 511.9 pixels: 1024 across, summed pixel by pixel as before, bit for bit;
  // 512.6: 1025 across, the integral, within a float's rounding.
  for (float h : {511.9f, 512.6f}) {
    HostCall c = WideParticle(h);
    Render(c);
    double pos0 = 5.5, pos1 = 9.5, hp = (double)(h * 0.125f) / 0.125;
    double sum = PixelSum(pos0, pos1, hp);
    for (int ix = 0; ix < 16; ix++)
      for (int iy = 0; iy < 16; iy++) {
        double dx = ix + 0.5 - pos0, dy = iy + 0.5 - pos1;
        float expect = (float)(3.0 * Kernel(sqrt(dx * dx + dy * dy) / hp) / sum / (0.125 * 0.125));
        if (h < 512)
          ASSERT_EQ(ValMapAll(c, ix, iy), expect) << ix << " " << iy;
        else
          ASSERT_NEAR(ValMapAll(c, ix, iy), expect, 1e-6 * expect) << ix << " " << iy;
      }
  }
}

// The two calls that ran for minutes and for ever: a particle next to a
// perspective camera, and a deep zoom into one particle.
TEST(WideFootprintDeathTest, CostBoundedByTheImage) {
  ExpectFinishes(60, [&] {
    HostCall c = ImageCall(1);
    c.Xpixels = c.Ypixels = 256;
    c.SizeOutputs();
    c.CamPos[0] = c.CamPos[1] = c.CamPos[2] = 0.5f;
    c.CamFOV[0] = c.CamFOV[1] = 0.5f;
    c.Zmin = 0;
    c.Zmax = 1;
    PlaceParticle(c, 0, 0.5f, 0.5f, 0.4999f, 0.05f);
    Render(c);
    // Seen from 1e-4 away the particle fills the image evenly.
    EXPECT_GT(ValMapAll(c, 128, 128), 0.0f);
    EXPECT_NEAR(ValMapAll(c, 0, 0) / ValMapAll(c, 128, 128), 1.0, 1e-3);
  });
  ExpectFinishes(60, [&] {
    HostCall c = ImageCall(1);
    c.FlagUseHsml = 0;
    c.DesDensNgb = 2;  // more than there are: the length is Hmax
    c.Hmax = 1;
    c.Hsml[0] = 0;
    c.Xmin = 0.5f;
    c.Xmax = 0.5000001f;
    c.Ymin = -0.5f;
    c.Xpixels = c.Ypixels = 16;
    c.SizeOutputs();
    Render(c);
    EXPECT_GT(ValMapAll(c, 0, 0), 0.0f);
  });
}

// ---------------------------------------------------------------------------
// Smoothing lengths independent of the image slots

struct SlotCase {
  const char *name;
  float xmin, xmax;
  int xpixels;
};

class ImageSlots : public testing::TestWithParam<SlotCase> {};

// 2,000 uniform particles, two of them at one point: whatever the image
// slots hold, every length is the brute-force k-th distance.
TEST_P(ImageSlots, DoNotChangeTheLengths) {
  const SlotCase sc = GetParam();
  ExpectFinishes(120, [&] {
    HostCall c;
    c.SetParticles(2000);
    c.Pos = UniformPositions(2000, 11);
    memcpy(&c.Pos[3], &c.Pos[0], 3 * sizeof(float));
    c.DesDensNgb = 32;
    c.Hmax = 1;
    c.FlagHsmlOnly = 1;
    c.Xmin = sc.xmin;
    c.Xmax = sc.xmax;
    c.Xpixels = sc.xpixels;
    Render(c);
    int wrong = 0;
    for (int i = 0; i < 2000; i++) wrong += c.Hsml[i] != BruteKth(c.Pos, i, 32, 1.0f);
    EXPECT_EQ(wrong, 0);
  });
}

const SlotCase kSlotCases[] = {
    {"xpixels_zero", 0, 1, 0},       {"xpixels_negative", 0, 1, -3}, {"extent_zero", 1, 1, 64},
    {"extent_inverted", 1, 0, 64},   {"xmin_nan", NAN, 1, 64},       {"extent_infinite", -kInf, kInf, 64},
    {"image_as_usual", 0, 1, 64},
};

INSTANTIATE_TEST_SUITE_P(Slots, ImageSlots, testing::ValuesIn(kSlotCases),
                         [](const testing::TestParamInfo<SlotCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Finite data that exhausted the node budget

TEST(NodeBudgetDeathTest, GrowsForAFarParticleAndFarDuplicates) {
  // Ten particles in the unit cube and one a million away.
  ExpectFinishes(60, [&] {
    HostCall c;
    c.SetParticles(11);
    std::vector<float> pos = UniformPositions(10, 3);
    pos.insert(pos.end(), {1e6f, 0, 0});
    c.Pos = pos;
    c.DesDensNgb = 3;
    c.Hmax = 1e7f;
    c.FlagHsmlOnly = 1;
    std::string out = Render(c);
    EXPECT_NE(out.find("building again with"), std::string::npos) << out;
    for (int i = 0; i < 11; i++) EXPECT_EQ(c.Hsml[i], BruteKth(pos, i, 3, 1e7f)) << i;
  });
  // Duplicates beyond the tree's initial bounding box (1e35).
  ExpectFinishes(60, [&] {
    HostCall c;
    c.SetParticles(4);
    std::vector<float> pos = {1e36f, 2e36f, -3e36f, 1e36f, 2e36f, -3e36f, 1e36f, 2e36f, -3e36f, 1e36f, 2e36f, -3e36f};
    c.Pos = pos;
    c.DesDensNgb = 2;
    c.FlagHsmlOnly = 1;
    Render(c);
    for (int i = 0; i < 4; i++) EXPECT_EQ(c.Hsml[i], 0.0f) << i;
    EXPECT_TRUE(c.Pos == pos);
  });
}

// ---------------------------------------------------------------------------
// Refusals, each with its message and status before anything is written

struct RefusalCase {
  const char *name;
  void (*spoil)(HostCall &);
  int status;
  const char *message;
};

// A call with two particles and an image (their smoothing lengths given).
HostCall TwoParticles() {
  HostCall c = ImageCall(2);
  c.DesDensNgb = 1;
  PlaceParticle(c, 0, 0.1f, 0.2f, 0.3f);
  PlaceParticle(c, 1, -0.2f, 0.1f, 0.0f);
  return c;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, EndsWithItsStatusAndTouchesNothing) {
  const RefusalCase rc = GetParam();
  HostCall c = TwoParticles();
  for (size_t k = 0; k < c.Value.size(); k++) c.Value[k] = c.ValueQuantity[k] = 7.0f;
  rc.spoil(c);  // after the outputs are sized: some sizes are refused
  EXPECT_EXIT(
      {
        PrepareChild();
        HostCall mine = c;
        // Nothing is allocated on the way to a refusal.
        FailAllocation(1);
        mine.Call();
        fprintf(stderr, "returned");
        _exit(0);
      },
      testing::ExitedWithCode(rc.status), "");
  std::string out = ChildStdout();
  EXPECT_NE(out.find(rc.message), std::string::npos) << out;
  EXPECT_EQ(out.find("CamPos set to"), std::string::npos) << out;  // before the camera frame
}

const RefusalCase kRefusals[] = {
    {"fov_two_radians", [](HostCall &c) { c.CamFOV[0] = c.CamFOV[1] = 2.0f; }, VTX_EXIT_BAD_FOV,
     "CamFOV = [2, 2]: field-of-view half-angles must be numbers below pi/2"},
    {"fov_in_degrees", [](HostCall &c) { c.CamFOV[0] = c.CamFOV[1] = 30.0f; }, VTX_EXIT_BAD_FOV, "CamFOV = [30, 30]"},
    {"fov_half_pi", [](HostCall &c) { c.CamFOV[0] = (float)M_PI_2; c.CamFOV[1] = 0.5f; }, VTX_EXIT_BAD_FOV,
     "CamFOV = [1.5708, 0.5]"},
    {"fov_y_beyond", [](HostCall &c) { c.CamFOV[0] = 0.5f; c.CamFOV[1] = -1.6f; }, VTX_EXIT_BAD_FOV,
     "CamFOV = [0.5, -1.6]"},
    {"fov_y_nan", [](HostCall &c) { c.CamFOV[0] = 0.5f; c.CamFOV[1] = NAN; }, VTX_EXIT_BAD_FOV, "CamFOV = [0.5, nan]"},
    {"fov_x_nan", [](HostCall &c) { c.CamFOV[0] = NAN; }, VTX_EXIT_BAD_FOV, "CamFOV = [nan, 0]"},
    {"fov_x_inf", [](HostCall &c) { c.CamFOV[0] = kInf; }, VTX_EXIT_BAD_FOV, "CamFOV = [inf, 0]"},
    // Products beyond 64 bits, printed whole.
    {"grid_beyond_64_bits", [](HostCall &c) { c.Xpixels = c.Ypixels = INT_MAX; c.Zpixels = 3; c.Value.resize(1); },
     VTX_EXIT_GRID_TOO_LARGE, "Xpixels*Ypixels*Zpixels = 13835058042397261827 and 2*Xpixels*Ypixels = "
                              "9223372028264841218 must fit an int"},
    {"grid_int_min", [](HostCall &c) { c.Xpixels = c.Ypixels = c.Zpixels = INT_MIN; c.Value.resize(1); },
     VTX_EXIT_GRID_TOO_LARGE, "Xpixels*Ypixels*Zpixels = -9903520314283042199192993792 and 2*Xpixels*Ypixels = "
                              "9223372036854775808 must fit an int"},
    {"numpart_negative", [](HostCall &c) { c.NumPart = -5; c.FlagUseHsml = 0; }, VTX_EXIT_NEGATIVE_NUMPART,
     "NumPart=-5 is negative"},
    {"numpart_negative_image_only", [](HostCall &c) { c.NumPart = -5; }, VTX_EXIT_NEGATIVE_NUMPART,
     "NumPart=-5 is negative"},
    {"positions_spread_beyond_1e38",
     [](HostCall &c) {
       c.FlagUseHsml = 0;
       c.Pos[0] = 1e38f;
       c.Pos[3] = -1e38f;
     },
     VTX_EXIT_BAD_POSITIONS, "Particle positions along axis 0 span [-1e+38, 1e+38], beyond the 1e+38"},
    {"position_infinite",
     [](HostCall &c) {
       c.FlagUseHsml = 0;
       c.Pos[4] = kInf;
     },
     VTX_EXIT_BAD_POSITIONS, "Particle positions along axis 1 span [0.2, inf]"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Refusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// The k-th smallest squared distance in double, its root as the search gives
// it: the float square's root, or where that square overflows, the double's.
float BruteKthWide(const std::vector<float> &pos, int i, int k) {
  std::vector<double> r2;
  for (size_t q = 0; q < pos.size() / 3; q++) {
    double d = 0;
    for (int j = 0; j < 3; j++) {
      double dx = (double)(pos[3 * q + j] - pos[3 * i + j]);
      d += dx * dx;
    }
    r2.push_back(d);
  }
  std::nth_element(r2.begin(), r2.begin() + (k - 1), r2.end());
  const double v = r2[k - 1];
  return (float)v <= std::numeric_limits<float>::max() ? sqrtf((float)v) : (float)sqrt(v);
}

// Squared distances beyond the float range (neighbours farther than about
// 1.8e19) used to give infinite lengths; they are measured in double. Sets
// spread near the float limit.
TEST(Limits, NeighboursBeyondTheFloatSquare) {
  for (const auto &pos : {UniformPositions(40, 4, 1e37f), UniformPositions(25, 6, 9e37f)}) {
    HostCall c;
    const int n = (int)(pos.size() / 3);
    c.SetParticles(n);
    c.Pos = pos;
    c.DesDensNgb = 8;
    c.Hmax = 3e38f;
    c.FlagHsmlOnly = 1;
    Render(c);
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(std::isfinite(c.Hsml[i])) << i;
      EXPECT_EQ(c.Hsml[i], BruteKthWide(pos, i, 8)) << i;
    }
  }
}

// Just inside the limits: a half-angle below pi/2 draws what is in front and
// nothing behind; positions spread over 1e19 get finite exact lengths.
TEST(Limits, JustInsideStillWork) {
  HostCall c = ImageCall(2);
  c.CamFOV[0] = c.CamFOV[1] = 1.5707f;
  c.Zmin = -10;
  c.Zmax = 10;
  c.Hmax = 1e6f;
  PlaceParticle(c, 0, 0, 0, -1, 1e5f);  // in front
  PlaceParticle(c, 1, 0, 0, 1, 1e5f);   // behind
  Render(c);
  EXPECT_GT(TotalPlainWeight(c), 0.0);
  HostCall behind = c;
  behind.Pos[2] = 5;  // both behind
  Render(behind);
  EXPECT_EQ(TotalPlainWeight(behind), 0.0);

  HostCall far;
  far.SetParticles(40);
  far.Pos = UniformPositions(40, 9, 9.9e18f);
  far.DesDensNgb = 8;
  far.Hmax = 3e38f;
  far.FlagHsmlOnly = 1;
  Render(far);
  for (int i = 0; i < 40; i++) {
    EXPECT_TRUE(std::isfinite(far.Hsml[i])) << i;
    EXPECT_EQ(far.Hsml[i], BruteKth(far.Pos, i, 8, 3e38f)) << i;
  }
}

// Under an address-space limit that leaves no room for the threads' stacks,
// forming the team ends the call with the library's own status and message,
// not with the run time's status 1 (the node budget's).
TEST(ThreadTeam, CreationFailureHasItsOwnStatus) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
  for (bool shared : {false, true}) {
    EXPECT_EXIT(
        {
          PrepareChild();
          HostCall c = ImageCall(1);
          PlaceParticle(c, 0, 0, 0, 0, 0.3f);
          if (shared && !LoadSharedEntryPoint()) _exit(97);
          omp_set_num_threads(8);
          long pages = 0;
          FILE *f = fopen("/proc/self/statm", "r");
          if (!f || fscanf(f, "%ld", &pages) != 1) _exit(98);
          fclose(f);
          // Room for a little heap, not for seven thread stacks.
          struct rlimit lim;
          lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (4 << 20);
          if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(99);
          if (shared)
            c.CallShared();
          else
            c.Call();
          fflush(stdout);
          _exit(0);
        },
        testing::ExitedWithCode(VTX_EXIT_THREADS), "")
        << (shared ? "shared" : "static");
    std::string out = ChildStdout();
    EXPECT_NE(out.find("Could not start a team of 8 threads (thread creation failed)"), std::string::npos) << out;
    EXPECT_EQ(out.find("projecting..."), std::string::npos) << out;
  }
}

}  // namespace

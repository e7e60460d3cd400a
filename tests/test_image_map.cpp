// Map driver: projection messages, the order of the lines, the depth grid's
// size and allocation, refused sizes and pixel counts below one.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "allvars.h"
#include "switches.h"
#include "test_image_util.h"

namespace {

struct ProjectionCase {
  const char *name;
  float fov[2];
  const char *line;
};

const ProjectionCase kProjections[] = {
    {"fov0_orthographic", {0, 0},
     "Orthogonal projection, nX=100, nY=80, X=[-1, 1], Y=[-1, 1], pixsize=0.02, hmin_all=0.01001\n"},
    {"fov_y_nan_orthographic", {0, NAN},
     "Orthogonal projection, nX=100, nY=80, X=[-1, 1], Y=[-1, 1], pixsize=0.02, hmin_all=0.01001\n"},
    // The float 0.001 lies just above the double 0.001.
    {"fov_0_001_perspective", {0.001f, 0.002f}, "Perspectivic projection (FOV=0.001/0.002), nX=100, nY=80\n"},
    {"fov_quarter_pi", {0.7853982f, 0.6f}, "Perspectivic projection (FOV=0.785398/0.6), nX=100, nY=80\n"},
};

class Projection : public testing::TestWithParam<ProjectionCase> {};

TEST_P(Projection, ModeAndMessage) {
  HostCall c = ImageCall(0);
  c.Xpixels = 100;
  c.Ypixels = 80;
  c.SizeOutputs();
  c.CamFOV[0] = GetParam().fov[0];
  c.CamFOV[1] = GetParam().fov[1];
  std::string out = Render(c);
  EXPECT_NE(out.find(std::string("Basis vectors determined as [1, 0, 0], [-0, 1, 0]\n") + GetParam().line +
                     "Hmax=10\n"),
            std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, Projection, testing::ValuesIn(kProjections),
                         [](const testing::TestParamInfo<ProjectionCase> &i) { return std::string(i.param.name); });

TEST(MapDriver, LinesInOrderWithNoParticleInRange) {
  HostCall c = ImageCall(3);
  c.Xpixels = 100;
  c.Ypixels = 80;
  c.Zpixels = 10;
  c.Hmax = 0.5f;
  for (int i = 0; i < 3; i++) PlaceParticle(c, i, 0, 0, 5.0f + i);  // behind the camera's range
  c.SizeOutputs();
  c.Value.assign(c.Value.size(), 7.0f);
  c.ValueQuantity.assign(c.ValueQuantity.size(), 7.0f);
  std::string out = MaskTimes(Render(c, /*shared=*/true));
  size_t p = out.find("Orthogonal projection");
  ASSERT_NE(p, std::string::npos) << out;
  EXPECT_EQ(out.substr(p),
            "Orthogonal projection, nX=100, nY=80, X=[-1, 1], Y=[-1, 1], pixsize=0.02, hmin_all=0.01001\n"
            "Hmax=0.5\n"
            "Setting up temporary arrays with 80000 elements...\n"
            "...done in T sec.\n"
            "...\n"
            "Projecting to pixel grid took T sec.\n"
            "Performing ray tracing...\n"
            "...ray tracing took T sec.\n"
            "Done generating SPH image.\n"
            "done\n");
  // Both channels of every pixel written, though nothing was drawn.
  for (float v : c.Value) ASSERT_EQ(v, 0.0f);
  for (float v : c.ValueQuantity) ASSERT_EQ(v, 0.0f);
}

TEST(MapDriver, OneCellImage) {
  HostCall c = ImageCall(1);
  c.Xpixels = c.Ypixels = c.Zpixels = 1;
  c.SizeOutputs();
  PlaceParticle(c, 0, 0, 0, 0, 0, 2, 3);  // at the pixel's centre
  std::string out = Render(c);
  EXPECT_NE(out.find("Setting up temporary arrays with 1 elements...\n"), std::string::npos) << out;
  EXPECT_EQ(c.Value, (std::vector<float>{0.5f, 0.5f}));  // mass 2 over a pixel area of 4
  EXPECT_EQ(c.ValueQuantity, (std::vector<float>{3, 3}));
}

// Grids and images whose sizes leave the int range are refused before the
// camera frame writes into the host's arrays. (Death tests are plain TESTs
// looping over their cases: the child's output file is named after the test.)
struct SizeCase {
  int x, y, z;
};

TEST(MapDriverDeathTest, GridBeyondIntRangeRefusedWithStatus7) {
  const SizeCase cases[] = {{65536, 65536, 1},   // cells 2^32
                            {40000, 40000, 1},   // cells fit, outputs do not
                            {1000, 1000, 3000},  // slices
                            {-70000, 70000, 1},  // below the int range
                            {1, 1, INT_MIN}};
  for (const SizeCase &sc : cases) {
    HostCall c = ImageCall(0);
    c.Xpixels = sc.x;
    c.Ypixels = sc.y;
    c.Zpixels = sc.z;
    c.Value.assign(2, 0);
    c.ValueQuantity.assign(2, 0);
    EXPECT_EXIT(
        {
          PrepareChild();
          c.Call();
        },
        testing::ExitedWithCode(VTX_EXIT_GRID_TOO_LARGE), "");
    std::string out = ChildStdout();
    char expect[256];
    snprintf(expect, sizeof expect,
             "projecting...\nImage of %d x %d pixels and %d slices is too large: Xpixels*Ypixels*Zpixels = %lld "
             "and 2*Xpixels*Ypixels = %lld must fit an int. Terminating.\n",
             sc.x, sc.y, sc.z, (long long)sc.x * sc.y * sc.z, 2LL * sc.x * sc.y);
    EXPECT_NE(out.find(expect), std::string::npos) << out;
    EXPECT_EQ(out.find("CamPos set to"), std::string::npos) << out;
  }
}

// The allocation seam: the n-th request of the call fails.
int g_fail_at = 0;
void *FailingMalloc(size_t n) { return --g_fail_at == 0 ? nullptr : malloc(n); }

TEST(MapDriverDeathTest, GridAllocationFailureEndsWithStatus6) {
  for (int request : {1, 2}) {
    HostCall c = ImageCall(1);
    EXPECT_EXIT(
        {
          PrepareChild();
          g_fail_at = request;
          MallocFunc = FailingMalloc;
          c.Call();
        },
        testing::ExitedWithCode(VTX_EXIT_ALLOC_GRID), "");
    std::string out = ChildStdout();
    const char *name = request == 1 ? "TempMap" : "TempQuantity";
    EXPECT_NE(out.find(std::string("Setting up temporary arrays with 64 elements...\n"
                                   "Failed to allocate the depth grid: ") +
                       name + " needs 256 bytes. Terminating.\n"),
              std::string::npos)
        << out;
  }
}

// Pixel counts below one: no negative allocation, no write outside the
// arrays, and every pixel that exists written (zero without slices).
struct CountCase {
  int x, y, z;
  int cells;  // printed grid size
};

class NonPositiveCounts : public testing::TestWithParam<CountCase> {};

TEST_P(NonPositiveCounts, StayInsideTheArrays) {
  const CountCase &cc = GetParam();
  HostCall c = ImageCall(20);
  for (int i = 0; i < 20; i++) PlaceParticle(c, i, -0.9f + 0.09f * i, 0.8f - 0.08f * i, 0.1f, 0.3f);
  c.Xpixels = cc.x;
  c.Ypixels = cc.y;
  c.Zpixels = cc.z;
  const int pixels = cc.x > 0 && cc.y > 0 ? cc.x * cc.y : 0;
  const float sentinel = -123.0f;
  c.Value.assign(2 * pixels + 16, sentinel);
  c.ValueQuantity.assign(2 * pixels + 16, sentinel);
  std::string out = Render(c);
  EXPECT_NE(out.find("Setting up temporary arrays with " + std::to_string(cc.cells) + " elements...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Done generating SPH image.\n"), std::string::npos) << out;
  for (size_t i = 0; i < c.Value.size(); i++) {
    float expect = i < 2 * (size_t)pixels ? 0.0f : sentinel;
    ASSERT_EQ(c.Value[i], expect) << i;
    ASSERT_EQ(c.ValueQuantity[i], expect) << i;
  }
  if (cc.z < 1 && pixels > 0) {
    // Every visited footprint pixel warns about the missing slice.
    char warn[64];
    snprintf(warn, sizeof warn, "WARNING! iz=%d\n", cc.z - 1);
    EXPECT_NE(out.find(warn), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, NonPositiveCounts,
                         testing::Values(CountCase{0, 8, 1, 0}, CountCase{-3, 8, 1, 0}, CountCase{8, 0, 1, 0},
                                         CountCase{8, -2, 1, 0}, CountCase{-2, -2, 1, 0}, CountCase{8, 8, 0, 0},
                                         CountCase{8, 8, -3, 0}, CountCase{INT_MIN, 0, 1, 0}),
                         [](const testing::TestParamInfo<CountCase> &i) {
                           auto n = [](int v) { return v < 0 ? "m" + std::to_string(-(long long)v) : std::to_string(v); };
                           return n(i.param.x) + "x" + n(i.param.y) + "x" + n(i.param.z);
                         });

TEST(NonPositiveCounts, NegativeSliceCountWarnsOnTheDotsLine) {
  HostCall c = ImageCall(1);
  c.Zpixels = -3;
  PlaceParticle(c, 0, PixelCentre(2), PixelCentre(2), 0);  // middle of the depth range
  std::string out = Render(c);
  // The slice quotient 0.5 * -3 truncates to -1; reversed, -3 - 1 - 0 = -4.
  EXPECT_EQ(DotsLine(out), ".WARNING: iz = -1WARNING! iz=-4") << out;
}

}  // namespace

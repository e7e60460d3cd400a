// Kernel deposition: where a particle's mass lands, how much of it, in which
// slice, the progress dots, and particles that cannot be placed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "test_image_util.h"

namespace {

const double kArea = 0.25 * 0.25;  // pixel area of the default image

// One particle of mass 2 and quantity 3 in the default image: the share of
// its mass that lands in the image.
struct SingleCase {
  const char *name;
  float x, y, hsml, hmax;
  double share;
};

const SingleCase kSingles[] = {
    {"centre_raised_to_hmin", PixelCentre(3), PixelCentre(5), 0, 10, 1},
    {"centre_hsml_below_hmin", PixelCentre(3), PixelCentre(5), 0.1f, 10, 1},
    {"centre_hmax_below_half_pixel", PixelCentre(3), PixelCentre(5), 0, 0.01f, 1},
    // 0.5005 pixels reach no centre from a pixel corner (0.707 away).
    {"pixel_corner", -0.5f, 0.0f, 0, 10, 0},
    {"off_centre_with_tiny_hmax", PixelCentre(3) + 0.05f, PixelCentre(5), 0, 0.01f, 0},
    // The weights are symmetric about the edge: half lands inside.
    {"left_edge", -1.0f, PixelCentre(4), 0.5f, 10, 0.5},
    {"lower_left_corner", -1.0f, -1.0f, 0.5f, 10, 0.25},
    {"wholly_left_of_image", -1.6f, 0.0f, 0.5f, 10, 0},
    {"wide_inside", 0.1f, -0.2f, 0.7f, 10, 1},
};

class SingleParticle : public testing::TestWithParam<SingleCase> {};

TEST_P(SingleParticle, ShareOfItsMass) {
  const SingleCase &sc = GetParam();
  HostCall c = ImageCall(1);
  c.Hmax = sc.hmax;
  PlaceParticle(c, 0, sc.x, sc.y, 0, sc.hsml, 2, 3);
  Render(c);
  EXPECT_NEAR(TotalPlainWeight(c) * kArea / 2, sc.share, 1e-6);
  for (int ix = 0; ix < 8; ix++)
    for (int iy = 0; iy < 8; iy++) {
      if (ValMapAll(c, ix, iy) == 0) continue;
      EXPECT_EQ(ValMap(c, ix, iy), ValMapAll(c, ix, iy));  // one slice: nothing attenuates it
      EXPECT_FLOAT_EQ(ValQuant(c, ix, iy), 3);
      EXPECT_FLOAT_EQ(ValQuantAll(c, ix, iy), 3);
    }
  if (sc.share == 1 && sc.hsml < 0.125f) {
    // Wholly in one pixel, exactly: Mass / pixweight.
    EXPECT_EQ(ValMapAll(c, 3, 5), 32.0f);
    EXPECT_EQ(ValQuantAll(c, 3, 5), 3.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleParticle, testing::ValuesIn(kSingles),
                         [](const testing::TestParamInfo<SingleCase> &i) { return std::string(i.param.name); });

// Both ends of the depth range are drawn; the slice next to Zmin is stored
// last in a pixel's column, so it dims the one at Zmax and not the reverse.
TEST(Deposit, DepthBoundsInclusiveAndSlicesReversed) {
  HostCall c = ImageCall(4);
  c.Zpixels = 3;
  c.Tau = 20;
  float x = PixelCentre(2), y = PixelCentre(6);
  PlaceParticle(c, 0, x, y, 1.0f, 0, 1, 5);        // zeta = -1 = Zmin: nearest slice
  PlaceParticle(c, 1, x, y, -1.0f, 0, 3, 7);       // zeta = 1 = Zmax: farthest slice
  PlaceParticle(c, 2, x, y, -1.0000001f, 0, 100);  // just beyond Zmax
  PlaceParticle(c, 3, x, y, 1.0000001f, 0, 100);   // just before Zmin
  Render(c);
  const double wn = 16, wf = 48;  // mass / pixel area
  EXPECT_EQ(ValMapAll(c, 2, 6), 64.0f);
  EXPECT_FLOAT_EQ(ValMap(c, 2, 6), (float)(wf * exp(-wn / 20) + wn));
  EXPECT_FLOAT_EQ(ValQuantAll(c, 2, 6), (float)((5 * wn + 7 * wf) / 64));
  EXPECT_FLOAT_EQ(ValQuant(c, 2, 6), (float)((7 * wf * exp(-wn / 20) + 5 * wn) / (wf * exp(-wn / 20) + wn)));
  EXPECT_EQ(TotalPlainWeight(c), 64.0);
}

TEST(Deposit, MassConservedForParticlesInsideTheImage) {
  HostCall c = ImageCall(300);
  c.Xpixels = 40;
  c.Ypixels = 24;
  c.Ymin = -0.6f;  // square pixels of 0.05
  c.Zpixels = 3;
  c.SizeOutputs();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  double total = 0;
  for (int i = 0; i < c.NumPart; i++) {
    // Above 1/sqrt(2) pixels every particle reaches a pixel centre; smaller
    // ones may fall between the centres and deposit nothing.
    float h = 0.036f + 0.2f * u(rng);
    float m = 0.5f + u(rng);
    PlaceParticle(c, i, (1 - h) * (2 * u(rng) - 1), (0.6f - h) * (2 * u(rng) - 1), 2 * u(rng) - 1, h, m);
    total += m;
  }
  Render(c);
  EXPECT_NEAR(TotalPlainWeight(c) * 0.05 * 0.05, total, 1e-5 * total);
}

// Perspective: the weight divides by zeta^2 * tan(FOV)^2 / Xpixels^2, a
// quarter of the pixel area at that depth.
TEST(Deposit, PerspectivePixelWeight) {
  HostCall c = ImageCall(2);
  c.CamFOV[0] = c.CamFOV[1] = 0.7853982f;
  c.Xpixels = c.Ypixels = 9;  // the axis hits the centre of pixel (4, 4)
  c.Zmin = 1;
  c.Zmax = 3;
  c.Zpixels = 2;
  c.SizeOutputs();
  PlaceParticle(c, 0, 0, 0, -2.0f, 0, 1.5f);  // zeta 2
  PlaceParticle(c, 1, 0, 0, -1.25f, 0, 1);    // zeta 1.25
  Render(c);
  double pixSizeRel = tan((double)c.CamFOV[0]) * tan((double)c.CamFOV[0]) / 81;
  EXPECT_NEAR(pixSizeRel * 81, 1, 1e-6);
  double w0 = 1.5 / (2 * 2 * pixSizeRel), w1 = 1 / (1.25 * 1.25 * pixSizeRel);
  EXPECT_FLOAT_EQ(ValMapAll(c, 4, 4), (float)(w0 + w1));
  EXPECT_FLOAT_EQ(TotalPlainWeight(c), (float)(w0 + w1));
}

struct DotsCase {
  int n, dots;
};

class ProgressDots : public testing::TestWithParam<DotsCase> {};

TEST_P(ProgressDots, OneLineOfDots) {
  HostCall c = ImageCall(GetParam().n);
  std::string out = Render(c);
  EXPECT_EQ(DotsLine(out), std::string(GetParam().dots, '.'));
}

INSTANTIATE_TEST_SUITE_P(Counts, ProgressDots,
                         testing::Values(DotsCase{0, 0}, DotsCase{50, 50}, DotsCase{199, 199}, DotsCase{250, 125},
                                         DotsCase{1000, 100}, DotsCase{1234, 103}));

TEST(Deposit, ZeroSlicesWarnForEveryClippedFootprintPixel) {
  HostCall c = ImageCall(1);
  c.Zpixels = 0;
  // 1.2 pixels: a 3 x 3 footprint whose corners lie outside the kernel.
  PlaceParticle(c, 0, PixelCentre(4), PixelCentre(4), 0, 0.3f);
  std::string out = Render(c);
  std::string nine;
  for (int i = 0; i < 9; i++) nine += "WARNING! iz=-1\n";
  EXPECT_NE(out.find("." + nine + "\nProjecting to pixel grid"), std::string::npos) << out;
  for (float v : c.Value) EXPECT_EQ(v, 0.0f);
  for (float v : c.ValueQuantity) EXPECT_EQ(v, 0.0f);
}

// Particles that cannot be placed (non-finite values, footprints beyond the
// int range) are skipped and leave the rest of the image as it would be.
struct UnplaceableCase {
  const char *name;
  std::function<void(HostCall &)> spoil;  // spoils particle 1
};

const float kInf = INFINITY;

const UnplaceableCase kUnplaceable[] = {
    {"nan_x", [](HostCall &c) { c.Pos[3] = NAN; }},
    {"inf_y", [](HostCall &c) { c.Pos[4] = kInf; }},
    {"nan_z", [](HostCall &c) { c.Pos[5] = NAN; }},
    {"nan_hsml", [](HostCall &c) { c.Hsml[1] = NAN; }},
    {"inf_hsml_uncapped", [](HostCall &c) { c.Hsml[1] = kInf; c.Hmax = kInf; }},
    {"footprint_beyond_int", [](HostCall &c) { c.Hsml[1] = 1e30f; c.Hmax = 1e30f; }},
    {"far_away_and_huge", [](HostCall &c) { c.Pos[3] = 1e12f; c.Hsml[1] = 2e12f; c.Hmax = 1e30f; }},
};

class Unplaceable : public testing::TestWithParam<UnplaceableCase> {};

TEST_P(Unplaceable, SkippedAndHarmless) {
  HostCall good = ImageCall(1);
  PlaceParticle(good, 0, 0.1f, 0.2f, 0.3f, 0.3f, 2, 3);
  HostCall c = ImageCall(2);
  PlaceParticle(c, 0, 0.1f, 0.2f, 0.3f, 0.3f, 2, 3);
  PlaceParticle(c, 1, -0.2f, 0.1f, 0.0f, 0.2f, 5, 7);
  GetParam().spoil(c);
  good.Hmax = c.Hmax;
  Render(good);
  Render(c);
  EXPECT_EQ(c.Value, good.Value);
  EXPECT_EQ(c.ValueQuantity, good.ValueQuantity);
}

INSTANTIATE_TEST_SUITE_P(Particles, Unplaceable, testing::ValuesIn(kUnplaceable),
                         [](const testing::TestParamInfo<UnplaceableCase> &i) { return std::string(i.param.name); });

// Camera or range values that place nothing at all.
const UnplaceableCase kEmptyViews[] = {
    {"campos_nan", [](HostCall &c) { c.CamPos[1] = NAN; }},
    {"camdir_nan", [](HostCall &c) { c.CamDir[0] = NAN; }},
    {"camangle_roll_nan", [](HostCall &c) { c.CamAngle[2] = NAN; }},
    {"xmin_nan", [](HostCall &c) { c.Xmin = NAN; }},
    {"ymin_inf", [](HostCall &c) { c.Ymin = -kInf; }},
    {"zmin_nan", [](HostCall &c) { c.Zmin = NAN; }},
    {"depth_range_infinite", [](HostCall &c) { c.Zmin = -kInf; c.Zmax = kInf; }},
    // At or behind the camera the perspective pixel has no positive size.
    {"perspective_not_in_front", [](HostCall &c) {
       c.CamFOV[0] = c.CamFOV[1] = 0.5f;
       c.Pos[2] = 0.0f;   // zeta 0
       c.Pos[5] = 0.5f;   // zeta -0.5
     }},
    // Both particles behind (zeta -0.3 and 0): a negative Hmax or Hsml over
    // the negative pixel size would give a positive length in pixels.
    {"perspective_behind_negative_hmax", [](HostCall &c) {
       c.CamFOV[0] = c.CamFOV[1] = 0.5f;
       c.Hmax = -1;
     }},
    {"perspective_behind_negative_hsml", [](HostCall &c) {
       c.CamFOV[0] = c.CamFOV[1] = 0.5f;
       c.Hsml[0] = c.Hsml[1] = -0.3f;
       c.Pos[1] = 0.15f;  // particle 0 projects inside the image
     }},
};

class EmptyView : public testing::TestWithParam<UnplaceableCase> {};

TEST_P(EmptyView, DrawsNothing) {
  HostCall c = ImageCall(2);
  PlaceParticle(c, 0, 0.1f, 0.2f, 0.3f, 0.3f, 2, 3);
  PlaceParticle(c, 1, -0.2f, 0.1f, 0.0f, 0.2f, 5, 7);
  GetParam().spoil(c);
  std::string out = Render(c);
  EXPECT_NE(out.find("Done generating SPH image."), std::string::npos) << out;
  for (float v : c.Value) ASSERT_EQ(v, 0.0f);
  for (float v : c.ValueQuantity) ASSERT_EQ(v, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Views, EmptyView, testing::ValuesIn(kEmptyViews),
                         [](const testing::TestParamInfo<UnplaceableCase> &i) { return std::string(i.param.name); });

// A range of zero thickness draws the particles at its depth, into the
// nearest slice, without a NaN.
TEST(Deposit, ZeroThicknessDepthRange) {
  HostCall c = ImageCall(2);
  c.Zmin = c.Zmax = 0.5f;
  c.Zpixels = 4;
  c.Tau = 1;
  PlaceParticle(c, 0, PixelCentre(1), PixelCentre(1), -0.5f, 0, 2, 3);
  PlaceParticle(c, 1, PixelCentre(6), PixelCentre(6), -0.50001f, 0, 2, 3);
  Render(c);
  EXPECT_EQ(ValMapAll(c, 1, 1), 32.0f);
  EXPECT_EQ(ValMap(c, 1, 1), 32.0f);
  EXPECT_EQ(ValQuant(c, 1, 1), 3.0f);
  EXPECT_EQ(TotalPlainWeight(c), 32.0);
}

}  // namespace

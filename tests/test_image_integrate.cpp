// Ray integration (closed forms, attenuation scales, perspective slice
// depths) and the whole image against a plain index-order rendering, with
// one thread and with many.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_image_util.h"

namespace {

// Two particles of mass 1 (weight 16) and 3 (weight 48) in one pixel of the
// default image: the nearer one at zeta -0.5, the farther at zeta 0.5.
HostCall TwoCellCall(float tau) {
  HostCall c = ImageCall(2);
  c.Zpixels = 2;
  c.Tau = tau;
  PlaceParticle(c, 0, PixelCentre(5), PixelCentre(1), 0.5f, 0, 1, 5);
  PlaceParticle(c, 1, PixelCentre(5), PixelCentre(1), -0.5f, 0, 3, 7);
  return c;
}

struct TauCase {
  const char *name;
  float tau;
  double alpha;  // factor by which the nearer cell dims the farther
};

const TauCase kTaus[] = {
    {"tau_20", 20, exp(-16.0 / 20)},
    {"tau_huge", 1e30f, 1},
    {"tau_infinite", INFINITY, 1},
    {"tau_zero_opaque", 0, 0},  // the nearest non-empty slice hides the rest
    {"tau_negative_opaque", -5, 0},
};

class Attenuation : public testing::TestWithParam<TauCase> {};

TEST_P(Attenuation, TwoCellsClosedFormAndEmptyColumns) {
  const TauCase &tc = GetParam();
  HostCall c = TwoCellCall(tc.tau);
  c.Value.assign(c.Value.size(), NAN);
  c.ValueQuantity.assign(c.ValueQuantity.size(), NAN);
  Render(c);
  const double wn = 16, wf = 48, qn = 5, qf = 7;
  EXPECT_EQ(ValMapAll(c, 5, 1), 64.0f);
  EXPECT_FLOAT_EQ(ValQuantAll(c, 5, 1), (float)((qn * wn + qf * wf) / 64));
  EXPECT_FLOAT_EQ(ValMap(c, 5, 1), (float)(wf * tc.alpha + wn));
  EXPECT_FLOAT_EQ(ValQuant(c, 5, 1), (float)((qf * wf * tc.alpha + qn * wn) / (wf * tc.alpha + wn)));
  // Every other column is empty: four zeros, never NaN.
  for (int ix = 0; ix < 8; ix++)
    for (int iy = 0; iy < 8; iy++) {
      if (ix == 5 && iy == 1) continue;
      ASSERT_EQ(ValMap(c, ix, iy), 0.0f) << ix << "," << iy;
      ASSERT_EQ(ValMapAll(c, ix, iy), 0.0f);
      ASSERT_EQ(ValQuant(c, ix, iy), 0.0f);
      ASSERT_EQ(ValQuantAll(c, ix, iy), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Taus, Attenuation, testing::ValuesIn(kTaus),
                         [](const testing::TestParamInfo<TauCase> &i) { return std::string(i.param.name); });

// A NaN Tau makes channel 0 NaN where the column holds weight; empty slices
// dim nothing at any Tau, so empty columns stay four zeros.
TEST(Attenuation, NanTauOnlyWhereThereIsWeight) {
  HostCall c = TwoCellCall(NAN);
  c.Zpixels = 4;  // empty slices in the weighted column too
  Render(c);
  EXPECT_TRUE(std::isnan(ValMap(c, 5, 1)));
  EXPECT_TRUE(std::isnan(ValQuant(c, 5, 1)));
  EXPECT_EQ(ValMapAll(c, 5, 1), 64.0f);
  EXPECT_FLOAT_EQ(ValQuantAll(c, 5, 1), (float)((5.0 * 16 + 7.0 * 48) / 64));
  for (int ix = 0; ix < 8; ix++)
    for (int iy = 0; iy < 8; iy++) {
      if (ix == 5 && iy == 1) continue;
      ASSERT_EQ(ValMap(c, ix, iy), 0.0f) << ix << "," << iy;
      ASSERT_EQ(ValQuant(c, ix, iy), 0.0f) << ix << "," << iy;
    }
}

// With Tau = 0 an empty slice in front does not hide anything.
TEST(Attenuation, OpaqueLimitSkipsEmptyNearSlices) {
  HostCall c = TwoCellCall(0);
  c.Zpixels = 4;  // the nearer particle now lies in the second slice from the camera
  Render(c);
  EXPECT_EQ(ValMap(c, 5, 1), 16.0f);
  EXPECT_EQ(ValQuant(c, 5, 1), 5.0f);
}

// Perspective: a slice dims what lies behind it by its weight times the
// square of its centre's distance from Zmin.
TEST(Attenuation, PerspectiveSliceDepths) {
  auto call = [](std::vector<float> zetas) {
    HostCall c = ImageCall((int)zetas.size());
    c.CamFOV[0] = c.CamFOV[1] = 0.7853982f;
    c.Xpixels = c.Ypixels = 9;  // on the axis: pixel (4, 4)
    c.Zmin = 1;
    c.Zmax = 3;
    c.Zpixels = 4;
    c.Tau = 30;
    c.SizeOutputs();
    for (size_t i = 0; i < zetas.size(); i++) PlaceParticle(c, (int)i, 0, 0, -zetas[i]);
    Render(c);
    return c;
  };
  const float nearest = 1.2f, second = 2.2f, farthest = 2.7f;  // column indices 3, 1, 0
  double wNear = ValMapAll(call({nearest}), 4, 4);
  double wSecond = ValMapAll(call({second}), 4, 4);
  double wFar = ValMapAll(call({farthest}), 4, 4);
  ASSERT_GT(wNear, 0);

  // lev_zeta of the nearest slice: 0.5 * (Zmax - Zmin) / Zpixels = 0.25.
  HostCall a = call({farthest, nearest});
  EXPECT_FLOAT_EQ(ValMap(a, 4, 4), (float)(wFar * exp(-wNear * 0.25 * 0.25 / 30) + wNear));
  // Column index 1: (4 - 1 - 1 + 0.5) * 2 / 4 = 1.25.
  HostCall b = call({farthest, second});
  EXPECT_FLOAT_EQ(ValMap(b, 4, 4), (float)(wFar * exp(-wSecond * 1.25 * 1.25 / 30) + wSecond));
  EXPECT_FLOAT_EQ(ValMapAll(b, 4, 4), (float)(wFar + wSecond));
}

// ---------------------------------------------------------------------------
// The image as defined, particles in index order, written out plainly.

struct Reference {
  std::vector<float> Value, ValueQuantity;
};

double Wk(double u) {
  if (u < 0.5) return ((u - 1) * 15.278874536822 * u) * u + 2.54647908947;
  return 5.092958178941 * (1 - u) * (1 - u) * (1 - u);
}

Reference ReferenceImage(const HostCall &c) {
  // Camera frame (general case only).
  float d[3] = {c.CamDir[0], c.CamDir[1], c.CamDir[2]};
  float s = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
  for (float &v : d) v = (float)((double)v / sqrt((double)s));
  double ey[3] = {(double)(-(d[0] * d[1])), 1.0 - (double)(d[1] * d[1]), (double)(-(d[1] * d[2]))};
  double ly = sqrt((ey[0] * ey[0] + ey[1] * ey[1]) + ey[2] * ey[2]);
  for (double &v : ey) v /= ly;
  double ex[3] = {d[1] * ey[2] - d[2] * ey[1], d[2] * ey[0] - d[0] * ey[2], d[0] * ey[1] - d[1] * ey[0]};
  double sr, cr;
  sincos((double)c.CamAngle[2], &sr, &cr);
  double epsX[3], epsY[3];
  for (int k = 0; k < 3; k++) {
    epsX[k] = cr * ex[k] + sr * ey[k];
    epsY[k] = cr * ey[k] - sr * ex[k];
  }

  const int X = c.Xpixels, Y = c.Ypixels, Z = c.Zpixels;
  bool persp = (double)c.CamFOV[0] > 0.001;
  double xMaxRef = tan((double)c.CamFOV[0]), yMaxRef = tan((double)c.CamFOV[1]);
  double pixSizeRel = xMaxRef * xMaxRef / (double)X / (double)X;
  double pixelsize_all = (double)(c.Xmax - c.Xmin) / (double)X;
  double hmin_all = 1.001 * pixelsize_all * 0.5;
  std::vector<float> map((size_t)X * Y * Z, 0.0f), quant((size_t)X * Y * Z, 0.0f);

  for (int n = 0; n < c.NumPart; n++) {
    double posRel[3];
    for (int k = 0; k < 3; k++) posRel[k] = (double)(c.Pos[3 * n + k] - c.CamPos[k]);
    double zeta = posRel[0] * (double)d[0] + posRel[1] * (double)d[1] + posRel[2] * (double)d[2];
    if (zeta < c.Zmin || zeta > c.Zmax) continue;
    int iz = (int)((zeta - c.Zmin) / (double)(c.Zmax - c.Zmin) * (double)(float)Z);
    if (iz >= Z) iz = Z - 1;
    iz = Z - 1 - iz;
    double xMinCurr = c.Xmin, yMinCurr = c.Ymin, pixelsize = pixelsize_all, hmin = hmin_all;
    if (persp) {
      xMinCurr = -xMaxRef * zeta;
      yMinCurr = -yMaxRef * zeta;
      pixelsize = 2 * xMaxRef * zeta / X;
      hmin = 1.001 * pixelsize * 0.5;
    }
    double p0 = ((posRel[0] * epsX[0] + posRel[1] * epsX[1]) + posRel[2] * epsX[2] - xMinCurr) / pixelsize;
    double p1 = ((posRel[0] * epsY[0] + posRel[1] * epsY[1]) + posRel[2] * epsY[2] - yMinCurr) / pixelsize;
    double h = c.Hsml[n];
    if (h < hmin) h = hmin;
    if (h > (double)c.Hmax) h = c.Hmax;
    h /= pixelsize;
    if (p0 + h < 0 || p0 - h > X || p1 + h < 0 || p1 - h > Y) continue;
    int x0 = (int)floor(p0 - h + 0.5), x1 = (int)floor(p0 + h - 0.5);
    int y0 = (int)floor(p1 - h + 0.5), y1 = (int)floor(p1 + h - 0.5);
    double pixweight = persp ? zeta * zeta * pixSizeRel : pixelsize * pixelsize;
    double sum = 0;
    for (int ix = x0; ix <= x1; ix++)
      for (int iy = y0; iy <= y1; iy++) {
        double dx = ix + 0.5 - p0, dy = iy + 0.5 - p1, r2 = dx * dx + dy * dy;
        if (r2 < h * h) sum += Wk(sqrt(r2) / h);
      }
    if (sum < 1e-10) continue;
    for (int ix = std::max(x0, 0); ix <= std::min(x1, X - 1); ix++)
      for (int iy = std::max(y0, 0); iy <= std::min(y1, Y - 1); iy++) {
        double dx = ix + 0.5 - p0, dy = iy + 0.5 - p1, r2 = dx * dx + dy * dy;
        if (r2 >= h * h) continue;
        double wk = Wk(sqrt(r2) / h);
        size_t cell = ((size_t)ix * Y + iy) * Z + iz;
        map[cell] += (float)((double)c.Mass[n] * wk / sum / pixweight);
        quant[cell] += (float)((double)(c.Mass[n] * c.Quantity[n]) * wk / sum / pixweight);
      }
  }
  for (size_t i = 0; i < map.size(); i++)
    if (map[i] > 0) quant[i] = quant[i] / map[i];

  Reference r;
  r.Value.assign(2 * (size_t)X * Y, 0.0f);
  r.ValueQuantity.assign(2 * (size_t)X * Y, 0.0f);
  for (int k = 0; k < X * Y; k++) {
    double vm = 0, vma = 0, vq = 0, vqa = 0;
    for (int l = 0; l < Z; l++) {
      double w = map[(size_t)k * Z + l], q = quant[(size_t)k * Z + l];
      vma += w;
      vqa += q * w;
      double m = w;
      if (persp) {
        double lev = ((Z - 1 - l) + 0.5) * (double)(c.Zmax - c.Zmin) / Z;
        m = w * lev * lev;
      }
      double alpha = exp(-m / (double)c.Tau);
      vm = vm * alpha + w;
      vq = vq * alpha + q * w;
    }
    if (vm > 0) vq /= vm;
    if (vma > 0) vqa /= vma;
    r.Value[2 * k] = (float)vm;
    r.Value[2 * k + 1] = (float)vma;
    r.ValueQuantity[2 * k] = (float)vq;
    r.ValueQuantity[2 * k + 1] = (float)vqa;
  }
  return r;
}

// Clumps of overlapping particles under a rolled, oblique camera, so that
// many contributions meet in each cell and some footprints cross the edges.
HostCall ClusteredScene(bool perspective) {
  HostCall c = ImageCall(3000);
  c.Xpixels = 37;
  c.Ypixels = 29;
  c.Zpixels = 5;
  c.Tau = 10;
  c.Hmax = 0.4f;
  // About 3 from the origin, looking at it.
  c.CamPos[0] = -0.56f;
  c.CamPos[1] = 0.85f;
  c.CamPos[2] = 2.82f;
  c.Ymin = -0.8f;
  c.CamDir[0] = 0.2f;
  c.CamDir[1] = -0.3f;
  c.CamDir[2] = -1;
  c.CamAngle[2] = 0.4f;
  c.Zmin = 2;
  c.Zmax = 4;
  if (perspective) {
    c.CamFOV[0] = 0.35f;
    c.CamFOV[1] = 0.3f;
  }
  c.SizeOutputs();
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0, 1);
  std::uniform_real_distribution<float> u(0, 1);
  const float centres[3][3] = {{0, 0, 0}, {0.4f, 0.3f, -0.2f}, {-0.5f, 0.2f, 0.3f}};
  for (int i = 0; i < c.NumPart; i++) {
    const float *ctr = centres[i % 3];
    float sigma = 0.05f + 0.1f * (i % 3);
    PlaceParticle(c, i, ctr[0] + sigma * g(rng), ctr[1] + sigma * g(rng), ctr[2] + sigma * g(rng),
                  0.02f + 0.15f * u(rng), 0.001f * (0.5f + u(rng)), u(rng) * 10 - 2);
  }
  return c;
}

class Threads : public testing::TestWithParam<bool> {};

TEST_P(Threads, OneThreadIsIndexOrderBitForBit) {
  HostCall c = ClusteredScene(GetParam());
  Reference ref = ReferenceImage(c);
  {
    ThreadScope one(1);
    Render(c, /*shared=*/true);
  }
  // Most of the clumps are in view.
  int lit = 0;
  for (int k = 0; k < c.Xpixels * c.Ypixels; k++) lit += c.Value[2 * k + 1] > 0;
  ASSERT_GT(lit, c.Xpixels * c.Ypixels / 4);
  EXPECT_EQ(c.Value, ref.Value);
  EXPECT_EQ(c.ValueQuantity, ref.ValueQuantity);
}

TEST_P(Threads, ManyThreadsAgreeWithinSinglePrecision) {
  HostCall one = ClusteredScene(GetParam());
  std::string outOne;
  {
    ThreadScope t(1);
    outOne = Render(one, /*shared=*/true);
  }
  float peak = 0;
  for (float v : one.Value) peak = std::max(peak, v);
  for (int threads : {2, 3, 8}) {
    HostCall c = ClusteredScene(GetParam());
    std::string out;
    {
      ThreadScope t(threads);
      out = Render(c, /*shared=*/true);
    }
    EXPECT_EQ(CountChar(DotsLine(out), '.'), CountChar(DotsLine(outOne), '.'));
    for (size_t i = 0; i < c.Value.size(); i++) {
      ASSERT_NEAR(c.Value[i], one.Value[i], 1e-5f * std::fabs(one.Value[i]) + 1e-7f * peak)
          << threads << " threads, element " << i;
      ASSERT_NEAR(c.ValueQuantity[i], one.ValueQuantity[i], 1e-4f * (std::fabs(one.ValueQuantity[i]) + 1))
          << threads << " threads, element " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Projections, Threads, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "perspective" : "orthographic");
                         });

}  // namespace

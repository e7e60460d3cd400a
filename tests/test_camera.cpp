// Camera frame: the unit viewing direction written back to the host, the
// image axes, the roll, the printed lines and the consistency stop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "test_image_util.h"

namespace {

// The axes are left uninitialised until the line is parsed, so a caller must check ok before it
// reads them.
struct Frame {
  double epsX[3], epsY[3];
  bool ok = false;
};

Frame ParseFrame(const std::string &out) {
  Frame f;
  // The leading line break ties the match to the start of a line; the "Preliminary basis vectors"
  // line does not match.
  size_t p = out.find("\nBasis vectors determined as ");
  if (p == std::string::npos) return f;
  f.ok = sscanf(out.c_str() + p, "\nBasis vectors determined as [%lf, %lf, %lf], [%lf, %lf, %lf]", &f.epsX[0],
                &f.epsX[1], &f.epsX[2], &f.epsY[0], &f.epsY[1], &f.epsY[2]) == 6;
  return f;
}

// What the camera steps print, from "CamPos set to" up to the projection.
std::string CameraBlock(const std::string &out) {
  size_t a = out.find("CamPos set to");
  size_t b = out.find("Orthogonal projection");
  // The placeholder makes a comparison fail with a readable value instead of letting substr throw
  // on a missing start.
  if (a == std::string::npos || b == std::string::npos) return "<missing>";
  return out.substr(a, b - a);
}

struct FrameCase {
  const char *name;
  float dir[3];
  float angle[3];
  float dirAfter[3];  // CamDir in the host's array afterwards
  double epsX[3], epsY[3];
  // With epsX = (1, 0, 0) and epsY = (0, 1, 0) the cross product is (0, 0, 1), which is -1 times a
  // CamDir of (0, 0, -1). The two rows along y expect +1: for down_y, (1, 0, 0) x (0, 0, 1) = (0,
  // -1, 0), CamDir itself.
  double handedness;  // epsX x epsY = handedness * CamDir
  const char *afterAcd;  // what follows the ACD line on the same line
};

const FrameCase kFrames[] = {
    {"down_z", {0, 0, -1}, {0, 0, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, -1, "epsYDash^2=1\nNVD: Length=1\n"},
    {"up_z", {0, 0, 1}, {0, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 1, 0}, -1, "epsYDash^2=1\n"},
    {"scaled", {0, 0, -2}, {0, 0, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, -1, "epsYDash^2=1\n"},
    {"down_y", {0, -1, 0}, {0, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}, 1, "CamAngle = ["},
    {"up_y_scaled", {0, 5, 0}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, 1, "CamAngle = ["},
    {"null_rebuilt", {0, 0, 0}, {0, 0, 0}, {-0.0f, -0.0f, -1}, {1, 0, 0}, {0, 1, 0}, -1, "... CamDir set to [0, 0, 0]"},
    {"small_rebuilt", {0.0005f, 0, 0.0009f}, {0, 0, 0}, {-0.0f, -0.0f, -1}, {1, 0, 0}, {0, 1, 0}, -1,
     "... CamDir set to [0.0005, 0, 0.0009], recalculating...\n"
     "    CamDir recalculated as [-0, -0, -1] from theta=0, phi=0\n"},
    // The stored float 0.001 is not below the double 0.001: normalised.
    {"small_normalised", {0.0005f, 0, 0.001f}, {0, 0, 0}, {0.4472136f, 0, 0.8944272f}, {-0.8944272, 0, 0.4472136}, {0, 1, 0}, -1,
     "epsYDash^2=1\n"},
    {"quarter_roll", {0, 0, -1}, {0, 0, 1.5707963f}, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}, -1, "epsYDash^2=1\n"},
};

class CameraFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(CameraFrame, DirectionAxesAndLines) {
  const FrameCase &fc = GetParam();
  HostCall c = ImageCall(0);
  memcpy(c.CamDir, fc.dir, sizeof c.CamDir);
  memcpy(c.CamAngle, fc.angle, sizeof c.CamAngle);
  std::string out = Render(c);

  // EXPECT_NEAR takes -0 and 0 as equal, so the sign bit is compared separately; the rebuilt rows
  // depend on it.
  for (int k = 0; k < 3; k++) {
    EXPECT_NEAR(c.CamDir[k], fc.dirAfter[k], 1e-7) << k;
    EXPECT_EQ(std::signbit(c.CamDir[k]), std::signbit(fc.dirAfter[k])) << k;
  }
  Frame f = ParseFrame(out);
  // Must stop the test here, since the axes hold no values when parsing failed.
  ASSERT_TRUE(f.ok) << out;
  for (int k = 0; k < 3; k++) {
    EXPECT_NEAR(f.epsX[k], fc.epsX[k], 1e-6) << "epsX " << k;
    EXPECT_NEAR(f.epsY[k], fc.epsY[k], 1e-6) << "epsY " << k;
  }
  // Orthonormal, with the handedness of the case.
  const double *x = f.epsX, *y = f.epsY;
  double cross[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  for (int k = 0; k < 3; k++) EXPECT_NEAR(cross[k], fc.handedness * c.CamDir[k], 1e-5) << "cross " << k;
  EXPECT_NEAR(x[0] * y[0] + x[1] * y[1] + x[2] * y[2], 0, 1e-6);

  // The ACD line has no line break: the next message continues it.
  char acd[128];
  // Built from the direction passed in, not from c.CamDir, which has been overwritten by now: the
  // scaled row prints ACD[2] = 2 although its CamDir ends as -1.
  snprintf(acd, sizeof acd, "ACD[0] = %g, ACD[1] = %g, ACD[2] = %g", fabs((double)fc.dir[0]),
           fabs((double)fc.dir[1]), fabs((double)fc.dir[2]));
  EXPECT_NE(out.find(std::string(acd) + fc.afterAcd), std::string::npos) << out;

  // Directions almost parallel to y take another branch, which prints no normalisation lines. In
  // the table these are down_y and up_y_scaled, where the component is 1 in size; the other rows
  // have 0 there.
  bool general = fabs(c.CamDir[1]) <= 0.9999;
  EXPECT_EQ(out.find("NVD: Length=") != std::string::npos, general) << out;
  EXPECT_EQ(out.find("After normalization: epsYDash^2=1\n") != std::string::npos, general) << out;
  // The row's name decides whether the message is expected, so a new row that rebuilds CamDir
  // needs "rebuilt" in its name, and other rows must avoid it.
  EXPECT_EQ(out.find("recalculating...") != std::string::npos, strstr(fc.name, "rebuilt") != nullptr) << out;
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Directions, CameraFrame, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<FrameCase> &i) { return std::string(i.param.name); });

TEST(CameraFrame, PrintsItsLinesInOrder) {
  HostCall c = ImageCall(0);
  c.CamPos[0] = 1.5f;
  c.CamPos[2] = -2;
  c.CamDir[2] = -2;
  // The first two angles are set but must only be printed: CamDir is long enough to be used as
  // given, so the axes stay those of the view down z.
  c.CamAngle[0] = 0.25f;
  c.CamAngle[1] = 0.5f;
  std::string out = Render(c);
  // The whole block is compared, so a missing, extra or reordered line fails, not just a changed
  // number.
  EXPECT_EQ(CameraBlock(out),
            "CamPos set to [1.5, 0, -2]\n"
            "ACD[0] = 0, ACD[1] = 0, ACD[2] = 2epsYDash^2=1\n"
            "NVD: Length=1\n"
            "After normalization: epsYDash^2=1\n"
            "CamAngle = [0.25, 0.5, 0]\n"
            "Preliminary basis vectors determined as [1, 0, 0], [-0, 1, 0], [0, 0, -1]\n"
            "CamAngle = [0.25, 0.5, 0]\n"
            "Basis vectors determined as [1, 0, 0], [-0, 1, 0]\n");
}

TEST(CameraFrame, RebuildsFromTheAnglesWithoutNormalising) {
  HostCall c = ImageCall(0);
  // Leaves a null direction, which makes the camera code rebuild it from the two angles below.
  c.CamDir[2] = 0;
  c.CamAngle[0] = 1.0f;   // theta
  c.CamAngle[1] = -0.5f;  // phi
  Render(c);
  // Exact equality pins the precision: x and y are formed in double and rounded to float once,
  // while z comes from the single-precision cosf. The result is about (-0.7385, 0.4034, -0.5403).
  EXPECT_EQ(c.CamDir[0], (float)(-sin(1.0) * cos(-0.5)));
  EXPECT_EQ(c.CamDir[1], (float)(-sin(1.0) * sin(-0.5)));
  EXPECT_EQ(c.CamDir[2], -cosf(1.0f));
}

// A direction whose squares overflow in single precision normalises to the
// null vector; the axes then fail the consistency test.
TEST(CameraFrameDeathTest, InconsistentAxesEndWithStatus101) {
  HostCall c = ImageCall(0);
  c.CamDir[2] = 1e20f;
  // The statement runs in a child process, so the exit does not end the test run and c keeps its
  // values here. The empty pattern accepts any stderr; the printed text is checked below from the
  // child's stdout.
  EXPECT_EXIT(
      {
        PrepareChild();
        c.CallShared();
      },
      testing::ExitedWithCode(VTX_EXIT_CAMERA), "");
  std::string out = ChildStdout();
  EXPECT_NE(out.find("ACD[0] = 0, ACD[1] = 0, ACD[2] = 1e+20epsYDash^2=1\nNVD: Length=1\n"
                     "After normalization: epsYDash^2=1\n"
                     "Unexpected value of EpsXDash^2=0. Terminating.\n"
                     "CamDir^2=0, epsYDash^2=1, epsYDash=[-0, 1, -0]\n"),
            std::string::npos)
      << out;
  // The stop has to come before the temporary arrays are set up.
  EXPECT_EQ(out.find("Setting up temporary arrays"), std::string::npos) << out;
}

}  // namespace

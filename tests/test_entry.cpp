// Entry point: exported symbols, the argument vector, the argument count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "allvars.h"
#include "proto.h"
#include "testutil.h"

TEST(SharedLibrary, ExportsOnlyTheEntryPoint) {
  // The -D option lists the dynamic symbol table, and --defined-only drops the symbols the library
  // merely imports.
  std::string cmd = std::string("nm -D --defined-only ") + VANTORIX_SO_PATH;
  // The deleter closes the pipe on every way out, including a failed ASSERT.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  char line[512];
  std::vector<std::string> names;
  while (fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // The symbol name is the last field of an nm line. On a line without a space, rfind returns
    // npos, and npos + 1 wraps to 0, so the whole line is taken.
    names.push_back(s.substr(s.rfind(' ') + 1));
  }
  ASSERT_EQ(names.size(), 1u) << "exported: " << testing::PrintToString(names);
  EXPECT_EQ(names[0], "findVantorix");
  EXPECT_NE(LoadSharedEntryPoint(), nullptr);
}

// A host call with a handful of particles and both flags set.
static HostCall BothFlagsCall() {
  HostCall c;
  c.SetParticles(3);
  for (int i = 0; i < 9; i++) c.Pos[i] = 0.25f * i - 1.0f;
  // The negative zero shows whether the array was rewritten, even with a value that compares
  // equal.
  c.Hsml = {0.0f, 0.5f, -0.0f};
  c.Mass = {1.0f, 2.0f, 3.0f};
  c.Quantity = {4.0f, 5.0f, 6.0f};
  // Not of unit length, so a normalised direction written back would be noticed.
  c.CamDir[0] = 0.5f;
  c.CamDir[1] = -2.0f;
  c.CamDir[2] = 0.0f;
  c.FlagUseHsml = 1;
  c.FlagHsmlOnly = 1;
  c.SizeOutputs();
  // Fills the outputs with nonzero values, all different within each array, so that clearing or
  // accumulating into them shows. This has to follow SizeOutputs(), which zeroes both arrays.
  for (size_t i = 0; i < c.Value.size(); i++) {
    c.Value[i] = 7.0f + i;
    c.ValueQuantity[i] = -7.0f - i;
  }
  return c;
}

TEST(EntryPoint, BothFlagsPrintTwoLinesAndTouchNothing) {
  HostCall c = BothFlagsCall();
  // The copy has vectors of its own, so a write through the slots of c cannot reach it.
  const HostCall before = c;
  StdoutCapture cap;
  int rc = c.CallShared();
  std::string out = cap.Finish();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "CamDir = [0.5, -2, 0]\nN=3\n");
  // Compares bytes rather than floats, because -0.0 == 0.0 would hide a changed sign.
  auto same = [](const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  EXPECT_TRUE(same(c.Pos, before.Pos));
  EXPECT_TRUE(same(c.Hsml, before.Hsml));  // -0.0 stays -0.0
  EXPECT_TRUE(same(c.Mass, before.Mass));
  EXPECT_TRUE(same(c.Quantity, before.Quantity));
  EXPECT_TRUE(same(c.Value, before.Value));
  EXPECT_TRUE(same(c.ValueQuantity, before.ValueQuantity));
  EXPECT_EQ(memcmp(c.CamDir, before.CamDir, sizeof c.CamDir), 0);
  EXPECT_EQ(memcmp(c.CamPos, before.CamPos, sizeof c.CamPos), 0);
  EXPECT_EQ(memcmp(c.CamAngle, before.CamAngle, sizeof c.CamAngle), 0);
  EXPECT_EQ(memcmp(c.CamFOV, before.CamFOV, sizeof c.CamFOV), 0);
}

TEST(EntryPoint, EverySlotLandsInItsRunStateVariable) {
  HostCall c = BothFlagsCall();
  c.Xmin = 1.5f; c.Xmax = 2.5f; c.Ymin = 3.5f; c.Ymax = 4.5f; c.Zmin = 5.5f; c.Zmax = 6.5f;
  c.Xpixels = 11; c.Ypixels = 12; c.Zpixels = 13; c.DesDensNgb = 14;
  // The flags differ from each other, so swapped slots are caught, and both are nonzero, so the
  // call still takes the path that returns early.
  c.Hmax = 15.5f; c.Tau = 23.5f; c.FlagUseHsml = 22; c.FlagHsmlOnly = 24;
  c.SizeOutputs();
  StdoutCapture cap;
  // Uses the statically linked entry point, because the variables read below are this program's
  // own copy of the run state; the shared library has a separate one.
  ASSERT_EQ(c.Call(), 0);
  cap.Finish();
  EXPECT_EQ(NumPart, 3);
  EXPECT_EQ((void *)P, (void *)c.Pos.data());
  EXPECT_EQ(Hsml, c.Hsml.data());
  EXPECT_EQ(Mass, c.Mass.data());
  EXPECT_EQ(Quantity, c.Quantity.data());
  EXPECT_EQ(Xmin, 1.5f); EXPECT_EQ(Xmax, 2.5f);
  EXPECT_EQ(Ymin, 3.5f); EXPECT_EQ(Ymax, 4.5f);
  EXPECT_EQ(Zmin, 5.5f); EXPECT_EQ(Zmax, 6.5f);
  EXPECT_EQ(Xpixels, 11); EXPECT_EQ(Ypixels, 12); EXPECT_EQ(Zpixels, 13);
  EXPECT_EQ(DesDensNgb, 14);
  EXPECT_EQ(Hmax, 15.5f);
  EXPECT_EQ(CamPos, c.CamPos);
  EXPECT_EQ(CamDir, c.CamDir);
  EXPECT_EQ(CamAngle, c.CamAngle);
  EXPECT_EQ(CamFOV, c.CamFOV);
  EXPECT_EQ(Value, c.Value.data());
  EXPECT_EQ(ValueQuantity, c.ValueQuantity.data());
  EXPECT_EQ(FlagUseHsml, 22);
  EXPECT_EQ(Tau, 23.5f);
  EXPECT_EQ(FlagHsmlOnly, 24);
}

TEST(EntryPoint, ClockReadsWallSeconds) {
  double a = get_wall_time();
  // Two readings may fall in the same clock tick, so equality passes.
  double b = get_wall_time();
  EXPECT_GT(a, 1.6e9);  // after 2020
  EXPECT_GE(b, a);
}

class WrongArgumentCount : public testing::TestWithParam<int> {};

TEST_P(WrongArgumentCount, EndsWithStatus2AndMessageOnStderr) {
  const int argc = GetParam();
  HostCall c = BothFlagsCall();
  // One slot more than the entry point takes, so that the largest count tested, 26, still
  // describes a real array; the extra slot repeats the last pointer.
  void *argv[26];
  memcpy(argv, c.Argv(), sizeof(void *) * VTX_NARGS);
  argv[25] = argv[24];
  NumPart = 12345;  // the run state must survive the refused call
  // Used as a regular expression, hence the escaped parentheses. The ^ and $ added below require
  // that stderr holds this message and nothing else.
  std::string expect = "\n\nWrong number of arguments! \\(found " + std::to_string(argc) + "\\) \n\n";
  EXPECT_EXIT(
      {
        PrepareChild();
        LoadSharedEntryPoint()(argc, argv);
      },
      testing::ExitedWithCode(VTX_EXIT_WRONG_ARGC), "^" + expect + "$");
  EXPECT_EQ(ChildStdout(), "");
  // In-process through the static library the refusal happens before any
  // slot is read: checked in the child below, where NumPart is printed.
  EXPECT_EXIT(
      {
        PrepareChild();
        NumPart = 12345;
        std::atexit([] { fprintf(stderr, "NumPart=%d", NumPart); });
        findVantorix(argc, argv);
      },
      testing::ExitedWithCode(VTX_EXIT_WRONG_ARGC), "NumPart=12345$");
}

// No arguments at all, and one either side of the 25 accepted.
INSTANTIATE_TEST_SUITE_P(Counts, WrongArgumentCount, testing::Values(0, 24, 26));

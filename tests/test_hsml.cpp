// Neighbour search and smoothing lengths: the range search, the growing
// radius and its Hmax rules, the carried radius, the progress marks, the
// stage as the entry point runs it, and the parallel pass against the plain
// one.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "tree_index.h"
#include "test_particles.h"
#include "testutil.h"

namespace {

// A built tree over the given positions (taken in the given order), ready
// for searches and determine_hsml.
struct Searchable {
  std::vector<float> pos, hsml;
  Searchable(std::vector<float> p, float hmax, int desngb) : pos(std::move(p)) {
    NumPart = (int)(pos.size() / 3);
    hsml.assign(NumPart + 1, 0.0f);
    P = (particle_data *)pos.data();
    Hsml = hsml.data();
    Hmax = hmax;
    DesDensNgb = desngb;
    Softening = 1e-4f;
    tree_treeallocate(NumPart * 5 + 10, NumPart);
    tree_treebuild();
  }
  ~Searchable() { tree_treefree(); }
};

// The positions in curve order, as the stage searches them.
std::vector<float> CurveOrdered(std::vector<float> pos) {
  std::vector<float> hsml(pos.size() / 3 + 1);
  NumPart = (int)(pos.size() / 3);
  P = (particle_data *)pos.data();
  Hsml = hsml.data();
  StdoutCapture cap;
  peano_hilbert_order();
  std::vector<float> sorted = pos;
  restore_original_order();
  return sorted;
}

// Restores the default team size when a test is done.
struct Threads {
  int saved = omp_get_max_threads();
  explicit Threads(int n) { omp_set_num_threads(n); }
  ~Threads() { omp_set_num_threads(saved); }
};

TEST(RangeSearch, StrictRadiusAndCoincidentParticles) {
  Searchable s({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0, 0, 0, -0.999f, 2, 2, 2}, 10, 1);
  float origin[3] = {0, 0, 0};
  int n = ngb_treefind_variable(origin, 1.0f);
  ASSERT_EQ(n, 4);  // (1, 0, 0) lies at exactly the radius: out
  std::vector<float> r2;
  for (int k = 0; k < n; k++) r2.push_back(R2list[k].r2);
  std::sort(r2.begin(), r2.end());
  EXPECT_EQ(r2, (std::vector<float>{0, 0, 0.25f, (float)((double)0.999f * 0.999f)}));
  EXPECT_EQ(ngb_treefind_variable(origin, 0.0f), 0);
  EXPECT_EQ(ngb_treefind_variable(origin, 1e30f), 6);
}

TEST(RangeSearch, ComparatorOrdersBySquaredDistance) {
  r2data a{1.0f, 5}, b{2.0f, 0}, c{1.0f, 9};
  EXPECT_EQ(ngb_compare_key(&a, &b), -1);
  EXPECT_EQ(ngb_compare_key(&b, &a), 1);
  EXPECT_EQ(ngb_compare_key(&a, &c), 0);
}

struct GrowCase {
  const char *name;
  float neighbour_x;  // the second particle, on the x axis
  float hguess;
  float expect;       // result for desngb 2 from the origin, Hmax 1
};

// The radius grows by 1.26 and is tested against Hmax before it grows; the
// result is never clamped to Hmax.
TEST(NgbTreefind, GrowthAndHmaxRules) {
  const GrowCase cases[] = {
      {"0.9 Hmax then 1.134 Hmax finds a neighbour beyond Hmax", 1.13f, 0.9f, 1.13f},
      {"1.134 Hmax still too small", 1.14f, 0.9f, 1.0f},
      {"a first guess at Hmax gives up after one search", 1.1f, 1.0f, 1.0f},
      {"a first guess above Hmax that finds enough", 1.1f, 1.2f, 1.1f},
      {"zero guess starts from Hmax / 100", 0.5f, 0.0f, 0.5f},
  };
  for (const GrowCase &c : cases) {
    Searchable s({0, 0, 0, c.neighbour_x, 0, 0, 5, 5, 5}, 1.0f, 2);
    float origin[3] = {0, 0, 0};
    EXPECT_EQ(ngb_treefind(origin, 2, c.hguess), c.expect) << c.name;
  }
  // Exactly one search: a second one would have listed the neighbour.
  Searchable s({0, 0, 0, 1.1f, 0, 0, 5, 5, 5}, 1.0f, 2);
  for (int k = 0; k < 3; k++) R2list[k] = {-1.0f, -1};
  float origin[3] = {0, 0, 0};
  EXPECT_EQ(ngb_treefind(origin, 2, 1.0f), 1.0f);
  EXPECT_EQ(R2list[0].r2, 0.0f);
  EXPECT_EQ(R2list[1].index, -1);
}

// A radius that 1.26 cannot grow (Hmax / 100 rounds to 0 or to the smallest
// subnormal) gives up with Hmax instead of searching forever.
TEST(NgbTreefind, UngrowableRadiusGivesUp) {
  for (float hmax : {1e-44f, 1.5e-43f, 0.0f}) {
    Searchable s({0, 0, 0, 1, 0, 0}, hmax, 2);
    StdoutCapture cap;
    determine_hsml();
    cap.Finish();
    EXPECT_EQ(s.hsml[0], hmax);
    EXPECT_EQ(s.hsml[1], hmax);
  }
}

// The first searched particle starts at 1.1 Hmax / 100: from there the
// radii 0.011 * 1.26^n pass 0.887 and then reach 1.117, which holds the
// neighbour at 1.05; starting from 0.01 the last radius would be 1.016.
TEST(DetermineHsml, FirstRadiusIsElevenHundredthsOfHmax) {
  for (int threads : {1, 3}) {
    Threads t(threads);
    Searchable s({0, 0, 0, 1.05f, 0, 0}, 1.0f, 2);
    StdoutCapture cap;
    determine_hsml();
    cap.Finish();
    EXPECT_EQ(s.hsml[0], BruteKth(s.pos, 0, 2, -1));
    EXPECT_EQ(s.hsml[1], s.hsml[0]);
    EXPECT_GT(s.hsml[0], 1.0f);
  }
}

TEST(DetermineHsml, OnlyZeroEntriesAreSearched) {
  const float nan = std::nanf("");
  Searchable s(ClusteredPositions(40, 4), 100.0f, 3);
  s.hsml[0] = -0.0f;
  s.hsml[1] = nan;
  s.hsml[2] = 7.5f;
  s.hsml[3] = -2.0f;
  StdoutCapture cap;
  determine_hsml();
  cap.Finish();
  EXPECT_EQ(s.hsml[0], BruteKth(s.pos, 0, 3, -1));
  EXPECT_TRUE(std::isnan(s.hsml[1]));
  EXPECT_EQ(s.hsml[2], 7.5f);
  EXPECT_EQ(s.hsml[3], -2.0f);
  for (int i = 4; i < 40; i++) EXPECT_EQ(s.hsml[i], BruteKth(s.pos, i, 3, -1));
}

TEST(DetermineHsml, ProgressMarks) {
  const int counts[][2] = {{0, 0}, {1, 1}, {50, 50}, {99, 99}, {150, 150}, {199, 199}, {200, 100}, {1000, 100}};
  for (int threads : {1, 3}) {
    Threads t(threads);
    for (const auto &c : counts) {
      Searchable s(UniformPositions(c[0], 2), 10.0f, 4);
      StdoutCapture cap;
      determine_hsml();
      EXPECT_EQ(cap.Finish(), std::string(c[1], 'x') + "\n") << c[0] << " particles, " << threads << " threads";
    }
  }
}

struct BruteCase {
  int desngb;  // 0 means NumPart + 5
  int threads;
};

// Every smoothing length through the entry point (ordering, tree, search,
// restoration) equals the brute-force k-th neighbour distance in the host's
// order; beyond NumPart every particle gets Hmax.
TEST(SmoothingLengthStage, MatchesBruteForceOnClusteredSets) {
  const BruteCase cases[] = {{1, 1}, {2, 1}, {32, 1}, {0, 1}, {1, 4}, {2, 4}, {32, 4}, {0, 4}};
  for (const BruteCase &c : cases) {
    Threads t(c.threads);
    HostCall call;
    call.SetParticles(1200);
    call.Pos = ClusteredPositions(1200, 7 + c.desngb, 1.0f, 9);
    call.DesDensNgb = c.desngb ? c.desngb : 1205;
    call.Hmax = 50.0f;
    call.FlagHsmlOnly = 1;
    StdoutCapture cap;
    ASSERT_EQ(call.Call(), 0);
    cap.Finish();
    for (int i = 0; i < 1200; i++)
      ASSERT_EQ(call.Hsml[i], BruteKth(call.Pos, i, call.DesDensNgb, call.Hmax))
          << "particle " << i << " desngb " << call.DesDensNgb << " threads " << c.threads;
  }
}

TEST(SmoothingLengthStage, PrintsItsLinesInOrder) {
  HostCall call;
  call.SetParticles(300);
  call.Pos = UniformPositions(300, 3);
  call.FlagHsmlOnly = 1;
  StdoutCapture cap;
  ASSERT_EQ(call.Call(), 0);
  std::string out = cap.Finish();
  // Durations vary: blank them out.
  for (size_t a = 0; (a = out.find("took ", a)) != std::string::npos;) {
    a += 5;
    size_t b = out.find(" sec.", a);
    ASSERT_NE(b, std::string::npos);
    out.replace(a, b - a, "T");
  }
  EXPECT_EQ(out,
            "CamDir = [0, 0, -1]\nN=300\n"
            "peano-hilbert order...\nestablishing Peano-Hilbert order...\n"
            "Input was not in PH order, so particles need to be re-arranged.\ndone.\ndone.\n"
            "build tree...\ndone.\nfinding neighbours...\n" +
                std::string(100, 'x') +
                "\ndone (took T sec.)\n"
                "restoring original particle order...\nRestoring original particle order...\n...done!\n"
                "done (took T sec.)\n");
}

// A hundredth of a pixel; where that is no positive length, the same for one
// pixel over the particles' widest extent (2 here).
TEST(SmoothingLengthStage, SofteningFromTheImageWidth) {
  const float cases[][2] = {{0, 0.02f}, {-1, 0.02f}, {10, 0.001f}, {100, 0.01f}};
  for (const auto &c : cases) {
    HostCall call;
    call.SetParticles(3);
    call.Pos = {0, 0, 0, 1, 1, 1, 2, 0, 1};
    call.Xmin = 0;
    call.Xmax = c[0];
    call.Xpixels = 100;
    call.FlagHsmlOnly = 1;
    StdoutCapture cap;
    call.Call();
    cap.Finish();
    EXPECT_EQ(Softening, c[1]) << "Xmax " << c[0];
  }
}

// Budgets beyond the int range saturate instead of converting out of range.
TEST(SmoothingLengthStage, NodeBudgetSaturatesAtTheIntRange) {
  const int cases[][2] = {{0, 0},
                          {999999, 4999995},
                          {1000000, 2500000},
                          {1000001, 2500002},
                          {858993459, 2147483647},
                          {858993460, 2147483647},
                          {2147483647, 2147483647}};
  for (const auto &c : cases) EXPECT_EQ(compute_maxnodes(c[0]), c[1]) << c[0];
}

// The node budget, seen in the message of a node block that cannot be had.
TEST(SmoothingLengthStageDeathTest, NodeBudgetFromTheParticleCount) {
  const int cases[][2] = {{999999, 4999995}, {1000000, 2500000}, {1000001, 2500002}};
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          PrepareChild();
          HostCall call;
          call.SetParticles(c[0]);  // all at the origin: nothing to sort
          call.FlagHsmlOnly = 1;
          FailAllocation(0, (size_t)100 << 20);
          call.Call();
        },
        testing::ExitedWithCode(VTX_EXIT_ALLOC_TREE), "");
    std::string expect = "failed to allocate memory for " + std::to_string(c[1]) + " tree-nodes (";
    EXPECT_NE(ChildStdout().find(expect), std::string::npos) << c[0];
  }
}

TEST(SmoothingLengthStageDeathTest, RefusesParametersTheSearchCannotUse) {
  struct {
    int desngb;
    float hmax;
    int status;
  } cases[] = {{0, 1, VTX_EXIT_BAD_DESDENSNGB},
               {-3, 1, VTX_EXIT_BAD_DESDENSNGB},
               {4, -1, VTX_EXIT_NEGATIVE_HMAX},
               {4, NAN, VTX_EXIT_NEGATIVE_HMAX}};
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          PrepareChild();
          HostCall call;
          call.SetParticles(10);
          call.DesDensNgb = c.desngb;
          call.Hmax = c.hmax;
          call.FlagHsmlOnly = 1;
          call.Call();
        },
        testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(ChildStdout().find("peano"), std::string::npos);
  }
}

// The parallel pass must give exactly the plain pass's smoothing lengths and
// output, at any thread count, also where Hmax sits among the k-th distances so that the carried
// radius decides between the distance and Hmax.
TEST(ParallelHsml, BitForBitEqualToThePlainPass) {
  const float nan = std::nanf("");
  for (unsigned seed = 1; seed <= 6; seed++) {
    const int n = seed % 3 == 0 ? 1600 : seed % 3 == 1 ? 500 : 1000;
    std::vector<float> pos = seed % 2 ? ClusteredPositions(n, seed, 1.0f, 6 + seed) : UniformPositions(n, seed);
    if (seed <= 4) pos = CurveOrdered(pos);
    if (seed % 3 == 2) pos[3 * 17 + 1] = nan;  // a particle that finds nobody
    for (int k : {1, 2, 8, 32, n + 3}) {
      if (k > n && n > 500) continue;  // whole-set searches: keep it quick
      // Quantiles of the k-th distances, and an Hmax above them all.
      std::vector<float> kth;
      for (int i = 0; i < n; i += 7) kth.push_back(BruteKth(pos, i, std::min(k, n), 0));
      std::sort(kth.begin(), kth.end());
      const float hmaxes[] = {kth[kth.size() / 4], kth[kth.size() / 2], kth[kth.size() * 9 / 10], 10.0f};
      for (float hmax : hmaxes) {
        if (k == 1 && hmax != 10.0f) continue;  // every k-th distance is 0
        Searchable s(pos, hmax, k);
        for (int i = 0; i < n; i += 23) s.hsml[i] = (i / 23) % 3 == 0 ? -0.0f : (i / 23) % 3 == 1 ? nan : 0.3f;
        const std::vector<float> input = s.hsml;
        std::string plain_out;
        std::vector<float> plain;
        {
          // Without its scratch the parallel pass steps aside for the plain one.
          FailAllocation(0, 0);
          StdoutCapture cap;
          determine_hsml();
          plain_out = cap.Finish();
          plain = s.hsml;
          MallocFunc = malloc;
        }
        // Its own requests failing (the k-th distances, the threads'
        // scratch), the parallel pass steps aside; the threads' scratch
        // starting small and unable to grow, their searches take the
        // walk that needs none (run 4).
        const struct {
          int threads, fail;
        } runs[] = {{1, 0}, {3, 0}, {3, 1}, {3, 3}, {3, -1}};
        for (const auto &r : runs) {
          Threads t(r.threads);
          s.hsml = input;
          Hsml = s.hsml.data();
          if (r.fail > 0) FailAllocation(r.fail);
          if (r.fail < 0) {
            SearchScratchLeaves = 8;
            FailAllocation(0, 4096);
          }
          StdoutCapture cap;
          determine_hsml();
          MallocFunc = malloc;
          SearchScratchLeaves = 0;
          ASSERT_EQ(cap.Finish(), plain_out);
          ASSERT_EQ(memcmp(s.hsml.data(), plain.data(), sizeof(float) * n), 0)
              << "seed " << seed << " k " << k << " Hmax " << hmax << " threads " << r.threads
              << " failed request " << r.fail;
        }
      }
    }
  }
}

}  // namespace

namespace {

// Extreme parameters the entry point lets through, and a particle far out
// whose squared distances overflow a float: the two passes still agree.
TEST(ParallelHsml, ExtremeParametersBitForBit) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const struct {
    int desngb;
    float hmax;
  } cases[] = {{8, inf}, {303, inf}, {1, inf}, {8, nan}, {2147483647, 2}, {4, 1e-44f}, {4, 1.5e-43f}, {4, -0.0f}, {2, 0}};
  std::vector<float> pos = CurveOrdered(ClusteredPositions(300, 5));
  pos[5] = nan;
  pos[9] = 1e30f;
  for (const auto &c : cases) {
    Searchable s(pos, c.hmax, c.desngb);
    FailAllocation(0, 0);
    StdoutCapture cap;
    determine_hsml();
    const std::string plain_out = cap.Finish();
    MallocFunc = malloc;
    const std::vector<float> plain = s.hsml;
    for (int threads : {1, 3}) {
      Threads t(threads);
      std::fill(s.hsml.begin(), s.hsml.end(), 0.0f);
      StdoutCapture cap2;
      determine_hsml();
      EXPECT_EQ(cap2.Finish(), plain_out);
      EXPECT_EQ(memcmp(s.hsml.data(), plain.data(), sizeof(float) * 300), 0)
          << "desngb " << c.desngb << " Hmax " << c.hmax << " threads " << threads;
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Exact lengths on sets that defeat a tree whose cubes need not hold their
// particles: every length is the brute-force k-th distance.

// The stage as the entry point runs it (ordering, tree, search,
// restoration) on a copy of the positions, every length wanted, with the
// given softening; the plain pass instead of the parallel one when `plain`.
std::vector<float> StageLengths(const std::vector<float> &pos0, int k, float hmax, float softening, bool plain) {
  std::vector<float> pos = pos0, hsml(pos.size() / 3 + 1, 0.0f);
  NumPart = (int)(pos.size() / 3);
  P = (particle_data *)pos.data();
  Hsml = hsml.data();
  DesDensNgb = k;
  Hmax = hmax;
  Softening = softening;
  StdoutCapture cap;
  peano_hilbert_order();
  tree_treeallocate(compute_maxnodes(NumPart), NumPart);
  tree_treebuild();
  if (plain) FailAllocation(0, 0);
  determine_hsml();
  MallocFunc = malloc;
  tree_treefree();
  restore_original_order();
  cap.Finish();
  EXPECT_EQ(memcmp(pos.data(), pos0.data(), sizeof(float) * pos.size()), 0);
  hsml.resize(pos0.size() / 3);
  return hsml;
}

// Lengths that differ from the brute force, with the first few named.
std::string Mismatches(const std::vector<float> &got, const std::vector<float> &want) {
  int bad = 0;
  std::string first;
  for (size_t i = 0; i < want.size(); i++)
    if (memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      if (++bad <= 3)
        first += " [" + std::to_string(i) + "] " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
    }
  return bad ? std::to_string(bad) + " of " + std::to_string(want.size()) + " differ:" + first : "";
}

std::vector<float> BruteAll(const std::vector<float> &pos, int k, float none) {
  std::vector<float> want(pos.size() / 3);
#pragma omp parallel for schedule(dynamic, 64) if (want.size() > 2000)
  for (int i = 0; i < (int)want.size(); i++) want[i] = BruteKth(pos, i, k, none);
  return want;
}

// 10^3 particles in a box of 1000 and 10^4 in a cube of 10^-3 inside it.
std::vector<float> ZoomSet(float cx, float cy, float cz, unsigned seed) {
  std::vector<float> pos = UniformPositions(1000, seed, 1000.0f);
  std::vector<float> zoom = UniformPositions(10000, seed + 1, 1e-3f);
  for (int i = 0; i < 10000; i++) {
    zoom[3 * i] += cx;
    zoom[3 * i + 1] += cy;
    zoom[3 * i + 2] += cz;
  }
  pos.insert(pos.end(), zoom.begin(), zoom.end());
  return pos;
}

// A softening of a hundredth of the whole box put the zoom below a
// thousandth of it (random octants), and centres formed from rounded
// centres lost the zoom's offsets.
TEST(ExactLengths, ZoomSets) {
  const float centres[][3] = {{123.4f, 456.7f, 789.0f}, {1, 1, 1}};
  for (const auto &c : centres) {
    const std::vector<float> pos = ZoomSet(c[0], c[1], c[2], 3);
    const std::vector<float> want = BruteAll(pos, 32, 1e4f);
    for (float softening : {10.0f, 1e-9f})
      for (bool plain : {false, true})
        EXPECT_EQ(Mismatches(StageLengths(pos, 32, 1e4f, softening, plain), want), "")
            << "zoom at " << c[0] << " softening " << softening << " plain " << plain;
  }
}

// 30 particles in a unit cube and one far along x, for k from 1 to 20.
TEST(ExactLengths, OutlierAlongOneAxis) {
  for (float far : {1e8f, 1e12f, 1e20f, 1e30f, 1e38f}) {
    std::vector<float> pos = UniformPositions(30, 5);
    pos.insert(pos.end(), {far, 0, 0});
    for (int k : {1, 2, 3, 5, 8, 13, 20}) {
      const std::vector<float> want = BruteAll(pos, k, 3e38f);
      for (bool plain : {false, true})
        EXPECT_EQ(Mismatches(StageLengths(pos, k, 3e38f, 0.01f, plain), want), "")
            << "far " << far << " k " << k << " plain " << plain;
    }
  }
}

// Softening from the image: an image 10^5 wide in one pixel puts the whole
// set below a thousandth of it, a tiny one separates nothing at random.
TEST(ExactLengths, WideAndTinyImages) {
  const std::vector<float> pos = UniformPositions(15, 8);
  for (float width : {1e5f, 1e-30f})
    for (int k : {1, 3, 8, 14}) {
      HostCall call;
      call.SetParticles(15);
      call.Pos = pos;
      call.Xmin = 0;
      call.Xmax = width;
      call.Xpixels = 1;
      call.DesDensNgb = k;
      call.Hmax = 10;
      call.FlagHsmlOnly = 1;
      StdoutCapture cap;
      ASSERT_EQ(call.Call(), 0);
      cap.Finish();
      EXPECT_EQ(Mismatches(call.Hsml, BruteAll(pos, k, 10)), "") << "width " << width << " k " << k;
    }
}

// Clumps of coincident particles (one on the centre planes), a scattered
// background and particles with NaN coordinates, for k below, at and above
// a clump's size.
TEST(ExactLengths, CoincidentClumpsAndNaN) {
  std::vector<float> pos = UniformPositions(300, 12);
  std::vector<float> at = UniformPositions(6, 13);
  at.insert(at.end(), {0.5f, 0.5f, 0.5f});
  for (size_t c = 0; c < at.size() / 3; c++)
    for (int r = 0; r < 40; r++) pos.insert(pos.end(), {at[3 * c], at[3 * c + 1], at[3 * c + 2]});
  const float nan = std::nanf("");
  for (int r = 0; r < 10; r++) pos.insert(pos.end(), {nan, nan, nan});
  for (int r = 0; r < 10; r++) pos.insert(pos.end(), {nan, 0.25f, 0.75f});
  for (int k : {8, 40, 41, 64, 200})
    for (float softening : {0.01f, 1e-12f, 100.0f}) {
      const std::vector<float> want = BruteAll(pos, k, 10);
      for (bool plain : {false, true})
        EXPECT_EQ(Mismatches(StageLengths(pos, k, 10, softening, plain), want), "")
            << "k " << k << " softening " << softening << " plain " << plain;
    }
}

// The same set at scales where squared distances overflow or underflow a
// float: exact lengths; scaled by a power of two whose squares stay normal,
// the lengths scale exactly.
TEST(ExactLengths, AnyScale) {
  const std::vector<float> base = ClusteredPositions(1500, 3, 1.0f, 9);
  const std::vector<float> unit = StageLengths(base, 32, 2.0f, 1e-4f, false);
  for (float scale : {0x1p-120f, 0x1p-60f, 0x1p-40f, 1e-30f, 1e-20f, 1e20f, 1e30f, 0x1p40f, 0x1p60f, 0x1p120f}) {
    std::vector<float> pos = base;
    for (float &x : pos) x *= scale;
    const std::vector<float> want = BruteAll(pos, 32, 2 * scale);
    for (bool plain : {false, true}) {
      const std::vector<float> got = StageLengths(pos, 32, 2 * scale, 1e-4f * scale, plain);
      EXPECT_EQ(Mismatches(got, want), "") << "scale " << scale << " plain " << plain;
      if (scale == 0x1p-40f || scale == 0x1p40f) {
        std::vector<float> scaled = unit;
        for (float &h : scaled) h *= scale;
        EXPECT_EQ(Mismatches(got, scaled), "") << "scale " << scale;
      }
    }
  }
}

// Any number of particles at one point, or without a position, takes time
// linear in their number (once quadratic, and a crash from about 70,000).
TEST(BoundedWork, ManyCoincidentOrNaNParticles) {
  const float nan = std::nanf("");
  for (float x : {0.0f, nan}) {
    HostCall call;
    call.SetParticles(200000);
    for (float &p : call.Pos) p = x;
    call.DesDensNgb = 32;
    call.Hmax = 2;
    call.FlagHsmlOnly = 1;
    StdoutCapture cap;
    ASSERT_EQ(call.Call(), 0);
    cap.Finish();
    for (int i = 0; i < 200000; i++) ASSERT_EQ(call.Hsml[i], x == x ? 0.0f : 2.0f) << i;
  }
}

// The grouped search's squared distances in every vector form the
// processor has, against the plain loop: the same values in the same order.
TEST(GroupedSearch, VectorFormsEqualThePlainLoop) {
  Searchable s(ClusteredPositions(4000, 21, 1.0f, 7), 10, 32);
  std::vector<double> plain(4000), vec(4000);
  for (int form : {VTX_SIMD_SSE2, VTX_SIMD_AVX2, VTX_SIMD_AVX512}) {
    SimdForm = form;
    const bool runs = deposit_simd_form() == form;
    SimdForm = 0;
    if (!runs) continue;
    for (int i = 0; i < 4000; i += 97) {
      const float *m = &s.pos[3 * i];
      const search_box q = {{m[0], m[1], m[2]}, {m[0] + 0.01f, m[1] + 0.02f, m[2]}};
      for (float rc : {0.0f, 0.003f, 0.05f, 1.0f})
        for (double t : {0.0, 1e-6, 1e-4, 1e-2, DBL_MAX}) {
          const int n0 = group_r2_form(0, q, rc, m, t, plain.data());
          const int n1 = group_r2_form(form, q, rc, m, t, vec.data());
          ASSERT_EQ(n0, n1) << "form " << form << " particle " << i << " rc " << rc << " t " << t;
          ASSERT_EQ(memcmp(plain.data(), vec.data(), sizeof(double) * n0), 0) << "form " << form;
        }
    }
  }
}

// And the whole pass in each form equals the plain pass bit for bit.
TEST(GroupedSearch, EveryVectorFormGivesThePlainLengths) {
  const std::vector<float> pos = CurveOrdered(ClusteredPositions(3000, 22, 1.0f, 5));
  const std::vector<float> plain = StageLengths(pos, 32, 10, 1e-4f, true);
  for (int form : {VTX_SIMD_SSE2, VTX_SIMD_AVX2, VTX_SIMD_AVX512}) {
    SimdForm = form;
    if (deposit_simd_form() == form) {
      EXPECT_EQ(Mismatches(StageLengths(pos, 32, 10, 1e-4f, false), plain), "") << form;
    }
    SimdForm = 0;
  }
}

}  // namespace

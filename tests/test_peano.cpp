// Peano-Hilbert keys, the ordering along the curve and its restoration.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "test_particles.h"
#include "testutil.h"

namespace {

struct KeyCase {
  int x, y, z, bits, key;
};

TEST(PeanoHilbertKey, ListedKeys) {
  const KeyCase cases[] = {
      {0, 0, 0, 1, 0},         {0, 1, 0, 1, 1},          {1, 1, 0, 1, 2},          {1, 0, 0, 1, 3},
      {1, 0, 1, 1, 4},         {1, 1, 1, 1, 5},          {0, 1, 1, 1, 6},          {0, 0, 1, 1, 7},
      {1, 2, 3, 2, 48},        {3, 3, 3, 2, 41},         {0, 0, 0, 10, 0},         {0, 0, 1023, 10, 1073741823},
      {1023, 0, 0, 10, 421827145}, {512, 0, 0, 10, 450588086}, {1023, 1023, 1023, 10, 690262601},
      // Higher bits of the coordinates play no part; bits <= 0 gives 0.
      {1 + 4, 2, 3 + 8, 2, 48}, {1023 + 1024, 0, 0, 10, 421827145}, {5, 6, 7, 0, 0},  {5, 6, 7, -3, 0},
  };
  for (const KeyCase &c : cases)
    EXPECT_EQ(peano_hilbert_key(c.x, c.y, c.z, c.bits), c.key)
        << "(" << c.x << "," << c.y << "," << c.z << ") bits " << c.bits;
}

// The curve visits every cell once, steps to a face neighbour, starts at the
// origin, ends at (0, 0, 2^bits - 1) and takes the octants in a fixed order.
TEST(PeanoHilbertKey, CurvePropertiesForSmallGrids) {
  const int octant_order[8][3] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0},
                                  {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}};
  for (int bits = 1; bits <= 5; bits++) {
    const int side = 1 << bits, ncell = side * side * side;
    std::vector<int> cell_of(ncell, -1);
    for (int x = 0; x < side; x++)
      for (int y = 0; y < side; y++)
        for (int z = 0; z < side; z++) {
          int k = peano_hilbert_key(x, y, z, bits);
          ASSERT_GE(k, 0);
          ASSERT_LT(k, ncell);
          ASSERT_EQ(cell_of[k], -1) << "key " << k << " taken twice, bits " << bits;
          cell_of[k] = (x * side + y) * side + z;
        }
    auto coord = [&](int c, int j) { return j == 0 ? c / (side * side) : j == 1 ? (c / side) % side : c % side; };
    for (int k = 0; k + 1 < ncell; k++) {
      int dist = 0;
      for (int j = 0; j < 3; j++) dist += std::abs(coord(cell_of[k], j) - coord(cell_of[k + 1], j));
      ASSERT_EQ(dist, 1) << "keys " << k << "," << k + 1 << " bits " << bits;
    }
    EXPECT_EQ(cell_of[0], 0);
    EXPECT_EQ(cell_of[ncell - 1], side - 1);
    const int block = ncell / 8, halfside = side / 2;
    for (int k = 0; k < ncell; k++)
      for (int j = 0; j < 3; j++)
        ASSERT_EQ(coord(cell_of[k], j) / halfside, octant_order[k / block][j]) << "key " << k << " bits " << bits;
  }
}

TEST(PeanoHilbertOrder, CompareKeyLooksAtTheKeyOnly) {
  struct {
    int key, index;
  } a{5, 9}, b{7, 0}, c{5, 0}, d{-1, 3};
  EXPECT_EQ(compare_key(&a, &b), -1);
  EXPECT_EQ(compare_key(&b, &a), 1);
  EXPECT_EQ(compare_key(&a, &c), 0);
  EXPECT_EQ(compare_key(&d, &a), -1);  // signed comparison
}

// The particle arrays of one test, wired into the run state.
struct Particles {
  std::vector<float> pos, hsml, mass, quantity;
  explicit Particles(std::vector<float> p) : pos(std::move(p)) {
    int n = (int)(pos.size() / 3);
    hsml.resize(n);
    mass.resize(n);
    quantity.resize(n);
    for (int i = 0; i < n; i++) {
      hsml[i] = (float)i;  // tells each particle apart, also among duplicates
      mass[i] = 1000.0f + i;
      quantity[i] = -1.0f - i;
    }
    Bind();
  }
  void Bind() {
    NumPart = (int)hsml.size();
    P = (particle_data *)pos.data();
    Hsml = hsml.data();
    Mass = mass.data();
    Quantity = quantity.data();
  }
};

// Keys as the ordering forms them: a cube of side len anchored at the
// bounding box's lower corner, 1023 / len cells per unit.
std::vector<int> ReferenceKeys(const std::vector<float> &pos) {
  int n = (int)(pos.size() / 3);
  double lo[3] = {1e35, 1e35, 1e35}, hi[3] = {-1e35, -1e35, -1e35};
  for (int i = 0; i < n; i++)
    for (int j = 0; j < 3; j++) {
      lo[j] = std::min(lo[j], (double)pos[3 * i + j]);
      hi[j] = std::max(hi[j], (double)pos[3 * i + j]);
    }
  double len = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  double scale = (1.0 / len) * 1023.0;
  std::vector<int> keys(n);
  for (int i = 0; i < n; i++)
    keys[i] = peano_hilbert_key((int)(((double)pos[3 * i] - lo[0]) * scale), (int)(((double)pos[3 * i + 1] - lo[1]) * scale),
                                (int)(((double)pos[3 * i + 2] - lo[2]) * scale), 10);
  return keys;
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Random clustered input with duplicates: sorted stably by key, then back
// to the host's order with every new smoothing length at its particle.
TEST(PeanoHilbertOrder, RoundTripOnClusteredInput) {
  for (unsigned seed : {1u, 2u, 3u}) {
    Particles s(ClusteredPositions(3000, seed, 10.0f, 7));
    const Particles host = s;
    const std::vector<int> keys = ReferenceKeys(host.pos);
    std::vector<int> rank(keys.size());
    std::iota(rank.begin(), rank.end(), 0);
    std::stable_sort(rank.begin(), rank.end(), [&](int a, int b) {
      int ka[2] = {keys[a], a}, kb[2] = {keys[b], b};
      return compare_key(ka, kb) < 0;
    });

    StdoutCapture cap;
    peano_hilbert_order();
    std::string out = cap.Finish();
    EXPECT_EQ(out,
              "establishing Peano-Hilbert order...\n"
              "Input was not in PH order, so particles need to be re-arranged.\ndone.\n");
    for (int r = 0; r < NumPart; r++) {
      ASSERT_EQ(s.hsml[r], (float)rank[r]) << "rank " << r << " seed " << seed;
      ASSERT_EQ(memcmp(&s.pos[3 * r], &host.pos[3 * rank[r]], 12), 0);
    }
    std::vector<int> sorted_keys = ReferenceKeys(s.pos);
    EXPECT_TRUE(std::is_sorted(sorted_keys.begin(), sorted_keys.end()));

    // New smoothing lengths, written in curve order, must follow their
    // particles home.
    for (int r = 0; r < NumPart; r++) s.hsml[r] = 0.5f + rank[r];
    StdoutCapture cap2;
    restore_original_order();
    EXPECT_EQ(cap2.Finish(), "Restoring original particle order...\n...done!\n");
    EXPECT_TRUE(SameBits(s.pos, host.pos));
    for (int i = 0; i < NumPart; i++) ASSERT_EQ(s.hsml[i], 0.5f + i);
    EXPECT_TRUE(SameBits(s.mass, host.mass));
    EXPECT_TRUE(SameBits(s.quantity, host.quantity));
  }
}

TEST(PeanoHilbertOrder, TwoParticlesSwapAndComeBack) {
  Particles s({0, 0, 1, 0, 0, 0});
  StdoutCapture cap;
  peano_hilbert_order();
  std::string out = cap.Finish();
  EXPECT_NE(out.find("Input was not in PH order, so particles need to be re-arranged.\n"), std::string::npos);
  EXPECT_EQ(s.pos, (std::vector<float>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(s.hsml, (std::vector<float>{1, 0}));
  EXPECT_EQ(ReferenceKeys({0, 0, 1, 0, 0, 0}), (std::vector<int>{1073741823, 0}));
  StdoutCapture cap2;
  restore_original_order();
  EXPECT_EQ(cap2.Finish(), "Restoring original particle order...\n...done!\n");
  EXPECT_EQ(s.pos, (std::vector<float>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(s.hsml, (std::vector<float>{0, 1}));
}

// Nothing moves, nothing is allocated for the way back and the restoration
// is silent: sorted input with distinct keys, one particle, all particles at
// one point (every key 0, reached without 0 * inf).
TEST(PeanoHilbertOrder, InputAlreadyInOrderStaysUntouched) {
  Particles first(ClusteredPositions(500, 11));
  {
    StdoutCapture cap;
    peano_hilbert_order();
    restore_original_order();
  }
  // Sorted copy with distinct keys only.
  std::vector<int> keys = ReferenceKeys(first.pos);
  std::vector<int> idx(keys.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  std::vector<float> sorted;
  for (size_t r = 0; r < idx.size(); r++)
    if (r == 0 || keys[idx[r]] != keys[idx[r - 1]]) sorted.insert(sorted.end(), &first.pos[3 * idx[r]], &first.pos[3 * idx[r]] + 3);

  const std::vector<std::vector<float>> inputs = {sorted, {1, 2, 3}, std::vector<float>(30, 2.5f)};
  for (const auto &in : inputs) {
    Particles s(in);
    const Particles host = s;
    StdoutCapture cap;
    peano_hilbert_order();
    restore_original_order();
    EXPECT_EQ(cap.Finish(), "establishing Peano-Hilbert order...\ndone.\n") << in.size() / 3 << " particles";
    EXPECT_TRUE(SameBits(s.pos, host.pos));
    EXPECT_TRUE(SameBits(s.hsml, host.hsml));
  }
}

TEST(PeanoHilbertOrder, NoParticlesKeepsTheLastOrdering) {
  Particles s({0, 0, 1, 0, 0, 0});
  {
    StdoutCapture cap;
    peano_hilbert_order();
    restore_original_order();
  }
  Particles none({});
  StdoutCapture cap;
  peano_hilbert_order();
  EXPECT_EQ(cap.Finish(), "establishing Peano-Hilbert order...\ndone.\n");
  // The flag still says "moved": two lines, nothing to move or release.
  StdoutCapture cap2;
  restore_original_order();
  EXPECT_EQ(cap2.Finish(), "Restoring original particle order...\n...done!\n");
}

// Infinite and NaN coordinates still get defined cells (clamped, NaN in
// cell 0) and come back bit for bit.
TEST(PeanoHilbertOrder, NonFiniteCoordinatesRoundTrip) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const std::vector<std::vector<float>> inputs = {
      {0, 0, 0, nan, 1, 2, 3, 3, 3, 1, nan, 1},
      {0, 0, 0, inf, 1, 2, 3, 3, 3, -inf, 1, 1, 0.5f, 0.5f, 0.5f},
      {nan, nan, nan, nan, nan, nan},
      {1, 1, 1, 1, 1, 1, 2, 2, 2, nan, 0, 0},
  };
  for (const auto &in : inputs) {
    Particles s(in);
    const Particles host = s;
    StdoutCapture cap;
    peano_hilbert_order();
    restore_original_order();
    cap.Finish();
    EXPECT_TRUE(SameBits(s.pos, host.pos));
    EXPECT_TRUE(SameBits(s.hsml, host.hsml));
  }
}

TEST(ReorderParticles, CycleWalkMovesEachToItsDestination) {
  Particles s({1, 1, 1, 2, 2, 2, 3, 3, 3});  // a, b, c
  int sortId[3] = {2, 0, 1};
  reorder_particles_posonly(sortId);
  EXPECT_EQ(s.pos, (std::vector<float>{2, 2, 2, 3, 3, 3, 1, 1, 1}));
  EXPECT_EQ(s.hsml, (std::vector<float>{1, 2, 0}));
  EXPECT_EQ(s.mass, (std::vector<float>{1000, 1001, 1002}));
  EXPECT_EQ(std::vector<int>(sortId, sortId + 3), (std::vector<int>{0, 1, 2}));

  // All four arrays together, over a random permutation.
  Particles t(UniformPositions(200, 5));
  const Particles host = t;
  std::vector<int> perm(200);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), std::mt19937(9));
  std::vector<int> id = perm;
  reorder_particles(id.data());
  for (int k = 0; k < 200; k++) {
    int d = perm[k];
    ASSERT_EQ(memcmp(&t.pos[3 * d], &host.pos[3 * k], 12), 0);
    ASSERT_EQ(t.hsml[d], host.hsml[k]);
    ASSERT_EQ(t.mass[d], host.mass[k]);
    ASSERT_EQ(t.quantity[d], host.quantity[k]);
    ASSERT_EQ(id[k], k);
  }
}

struct AllocFailCase {
  int nth;           // which request fails
  const char *name;  // vector named in the message
  size_t bytes;
};

// The permutation through a copy must leave P and Hsml exactly as the
// in-place cycle walk does, after the ordering and after the restoration,
// with the same lines; so must the walk it falls back to when the copy
// (requests 4 and 5, after mp, Id and the sort scratch) cannot be had.
TEST(PeanoHilbertOrder, PermutationThroughACopyEqualsTheCycleWalk) {
  std::vector<float> host = ClusteredPositions(3000, 11, 1.0f, 7);
  const float nan = std::nanf(""), snan = std::numeric_limits<float>::signaling_NaN();
  host[3 * 5 + 0] = -0.0f;
  host[3 * 9 + 1] = nan;
  host[3 * 17 + 2] = snan;
  struct Run {
    std::vector<float> ordered_pos, ordered_hsml, restored_pos, restored_hsml;
    std::string out;
  };
  auto run = [&](int in_place, int fail_nth) {
    Particles s(host);
    for (int i = 0; i < NumPart; i += 3) s.hsml[i] = i % 2 ? -0.0f : nan;
    const std::vector<float> hsml_in = s.hsml;
    PermuteInPlace = in_place;
    if (fail_nth) FailAllocation(fail_nth);
    StdoutCapture cap;
    peano_hilbert_order();
    Run r{s.pos, s.hsml, {}, {}, ""};
    MallocFunc = std::malloc;
    restore_original_order();
    r.out = cap.Finish();
    PermuteInPlace = 0;
    r.restored_pos = s.pos;
    r.restored_hsml = s.hsml;
    EXPECT_EQ(memcmp(s.pos.data(), host.data(), host.size() * 4), 0);
    return r;
  };
  const Run walk = run(1, 0);
  for (int fail_nth : {0, 4, 5}) {
    const Run r = run(0, fail_nth);
    EXPECT_EQ(r.out, walk.out) << fail_nth;
    EXPECT_EQ(memcmp(r.ordered_pos.data(), walk.ordered_pos.data(), host.size() * 4), 0) << fail_nth;
    EXPECT_EQ(memcmp(r.ordered_hsml.data(), walk.ordered_hsml.data(), walk.ordered_hsml.size() * 4), 0)
        << fail_nth;
    EXPECT_EQ(memcmp(r.restored_hsml.data(), walk.restored_hsml.data(), walk.restored_hsml.size() * 4), 0)
        << fail_nth;
  }
  EXPECT_NE(walk.out.find("re-arranged"), std::string::npos);
}

// A team sorts the keys in parallel (from 65536 particles on): the same
// stable order as one thread, also among the many equal keys of particles
// in one key cell, and with blocks of unequal size.
TEST(PeanoHilbertOrder, TeamSortEqualsOneThreadSort) {
  std::vector<float> host = ClusteredPositions(90001, 3, 1.0f, 5);
  for (size_t i = 0; i < host.size() / 3; i += 4) host[3 * i] = host[3 * i + 1] = host[3 * i + 2] = 0.5f;
  auto ordered = [&](int threads) {
    Particles s(host);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    StdoutCapture cap;
    peano_hilbert_order();
    std::vector<float> order = s.hsml;  // the particles' indices, in curve order
    restore_original_order();
    cap.Finish();
    omp_set_num_threads(saved);
    return order;
  };
  const std::vector<float> one = ordered(1);
  for (int threads : {2, 7}) EXPECT_EQ(ordered(threads), one) << threads << " threads";
  // Called from one thread of the host's own region with nesting off, the
  // sort's regions get fewer threads than asked for: still the same order.
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  std::vector<float> nested;
#pragma omp parallel num_threads(2)
#pragma omp master
  nested = ordered(4);
  omp_set_max_active_levels(levels);
  EXPECT_EQ(nested, one);
}

// mp, Id, the sort scratch and ReturnID are requested in this order (the
// permutation's copy, requests 4 and 5, in between); any of them failing
// ends the process with status 10.
TEST(PeanoHilbertOrderDeathTest, AllocationFailureEndsWithStatus10) {
  const AllocFailCase cases[] = {{1, "mp", 80}, {2, "Id", 40}, {3, "mp scratch", 80}, {6, "ReturnID", 40}};
  for (const AllocFailCase &c : cases) {
    Particles s(UniformPositions(10, 3));
    EXPECT_EXIT(
        {
          PrepareChild();
          FailAllocation(c.nth);
          peano_hilbert_order();
        },
        testing::ExitedWithCode(VTX_EXIT_ALLOC_PEANO), "");
    char msg[200];
    snprintf(msg, sizeof msg, "Failed to allocate 10 entries for the Peano-Hilbert vector '%s' (%g MB)\n", c.name,
             c.bytes / 1048576.0);
    EXPECT_NE(ChildStdout().find(msg), std::string::npos) << c.name;
  }
}

}  // namespace

// Node store, octree construction and threading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <omp.h>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "test_particles.h"
#include "tree_index.h"
#include "testutil.h"

namespace {

// Positions wired into the run state with a store sized as the entry point
// sizes it.
struct Tree {
  std::vector<float> pos, hsml;
  explicit Tree(std::vector<float> p, float softening = 0.01f, int maxnodes = -1) : pos(std::move(p)) {
    hsml.assign(pos.size() / 3 + 1, 0.0f);
    NumPart = (int)(pos.size() / 3);
    P = (particle_data *)pos.data();
    Hsml = hsml.data();
    Softening = softening;
    if (maxnodes < 0) maxnodes = (int)(NumPart * 5.0);
    tree_treeallocate(maxnodes, NumPart);
  }
  ~Tree() { tree_treefree(); }
  // Successor of element k in the walk.
  static int Next(int k) { return k >= NumPart ? Nodes[k].u.d.nextnode : Nextnode[k]; }
  static std::vector<int> Walk() {
    std::vector<int> w;
    for (int k = NumPart; k >= 0 && (long)w.size() <= (long)NumPart + MaxNodes; k = Next(k)) w.push_back(k);
    return w;
  }
};

TEST(NodeStore, AllocationReturnsTheBytesRequested) {
  EXPECT_EQ(tree_treeallocate(1000, 200), 1001 * sizeof(NODE) + 200 * (2 * sizeof(int) + sizeof(r2data)));
  EXPECT_EQ(MaxNodes, 1000);
  tree_treefree();
  // No particles: the root record still exists; empty arrays are no failure.
  EXPECT_EQ(tree_treeallocate(0, 0), sizeof(NODE));
  tree_treefree();
  EXPECT_EQ(tree_treeallocate(7, 3), 8 * sizeof(NODE) + 3 * (2 * sizeof(int) + sizeof(r2data)));
  EXPECT_EQ(MaxNodes, 7);
  tree_treefree();
  EXPECT_EQ(Nodes_base, nullptr);
  EXPECT_EQ(R2list, nullptr);
}

struct StoreFailCase {
  int nth;  // failing request: node block, Nextnode, Father, R2list
  int maxnodes, maxpart;
  const char *message;
  int status;
};

TEST(NodeStoreDeathTest, FailedRequestsPrintAndEnd) {
  const StoreFailCase cases[] = {
      {1, 5000000, 10, "failed to allocate memory for 5000000 tree-nodes (228.882 MB).\n", 3},
      {2, 100, 1000, "Failed to allocate 1000 spaces for 'Nextnode' array (0.0038147 MB)\n", 4},
      {3, 100, 1000, "Failed to allocate 1000 spaces for 'Father' array (0.0038147 MB)\n", 5},
      {4, 100, 1000, "failed to allocate memory for R2list\n", 3},
  };
  for (const StoreFailCase &c : cases) {
    EXPECT_EXIT(
        {
          PrepareChild();
          FailAllocation(c.nth);
          tree_treeallocate(c.maxnodes, c.maxpart);
        },
        testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(ChildStdout(), c.message);
  }
}

TEST(TreeBuild, NoParticlesLeavesTheRootAlone) {
  Tree t({});
  EXPECT_EQ(tree_treebuild(), 1);
  const NODE &r = Nodes[0];
  EXPECT_EQ(r.len, -2e35f);
  for (int j = 0; j < 3; j++) {
    EXPECT_EQ(r.center[j], 0.0f);
    EXPECT_EQ(r.u.d.s[j], 0.0f);
  }
  EXPECT_EQ(r.u.d.mass, 0);
  EXPECT_EQ(r.u.d.sibling, -1);
  EXPECT_EQ(r.u.d.nextnode, -1);
  EXPECT_EQ(r.u.d.father, -1);
}

TEST(TreeBuild, OneAndTwoParticles) {
  {
    Tree t({1, 2, 3});
    EXPECT_EQ(tree_treebuild(), 1);
    const NODE &r = Nodes[1];
    EXPECT_EQ(r.len, 0.0f);
    EXPECT_EQ(r.center[0], 1.0f);
    EXPECT_EQ(r.center[2], 3.0f);
    EXPECT_EQ(r.u.d.nextnode, 0);
    EXPECT_EQ(Nextnode[0], -1);
    EXPECT_EQ(Father[0], 1);
    EXPECT_EQ(r.u.d.mass, 1);
    EXPECT_EQ(r.u.d.s[1], 2.0f);
  }
  {
    Tree t({0, 0, 0, 1, 1, 1});
    EXPECT_EQ(tree_treebuild(), 1);
    EXPECT_EQ(Tree::Walk(), (std::vector<int>{2, 0, 1}));
  }
}

// Three particles, the second split descending three levels.
TEST(TreeBuild, ThreeParticleExample) {
  Tree t({0, 0, 0, 1, 1, 1, 0.1f, 0.1f, 0.1f});
  EXPECT_EQ(tree_treebuild(), 4);
  EXPECT_EQ(Tree::Walk(), (std::vector<int>{3, 4, 5, 6, 0, 2, 1}));
  const float lens[] = {1, 0.5f, 0.25f, 0.125f}, centres[] = {0.5f, 0.25f, 0.125f, 0.0625f};
  const int masses[] = {3, 2, 2, 2}, siblings[] = {-1, 1, 1, 1}, fathers[] = {-1, 3, 4, 5};
  for (int n = 3; n <= 6; n++) {
    const NODE &nd = Nodes[n];
    EXPECT_EQ(nd.len, lens[n - 3]) << n;
    for (int j = 0; j < 3; j++) EXPECT_EQ(nd.center[j], centres[n - 3]) << n;
    EXPECT_EQ(nd.u.d.mass, masses[n - 3]) << n;
    EXPECT_EQ(nd.u.d.sibling, siblings[n - 3]) << n;
    EXPECT_EQ(nd.u.d.father, fathers[n - 3]) << n;
  }
  EXPECT_EQ(Father[0], 6);
  EXPECT_EQ(Father[2], 6);
  EXPECT_EQ(Father[1], 3);
  EXPECT_FLOAT_EQ(Nodes[6].u.d.s[0], 0.05f);
  EXPECT_FLOAT_EQ(Nodes[3].u.d.s[0], 1.1f / 3);
}

void CheckThreading();

// The whole tree as the walk and the node records describe it.
struct TreeShape {
  std::vector<int> walk, father;
  std::vector<float> lens, centres;
  bool operator==(const TreeShape &o) const {
    return walk == o.walk && father == o.father && lens == o.lens && centres == o.centres;
  }
};

TreeShape ShapeOfTree() {
  TreeShape t;
  t.walk = Tree::Walk();
  for (int k : t.walk) {
    if (k < NumPart) {
      t.father.push_back(Father[k]);
      continue;
    }
    t.lens.push_back(Nodes[k].len);
    for (int j = 0; j < 3; j++) t.centres.push_back(Nodes[k].center[j]);
  }
  return t;
}

// A budget that runs out grows and the build starts again from the same
// random state: the tree is the one a large enough first budget gives, also
// where duplicates take random slots, and the store ends larger.
TEST(TreeBuild, ExhaustedBudgetGrowsToTheSameTree) {
  const std::vector<std::vector<float>> sets = {{0, 0, 0, 1, 1, 1, 0.1f, 0.1f, 0.1f},
                                                ClusteredPositions(500, 3, 1.0f, 4)};
  for (const auto &pos : sets) {
    unsigned short seed[3] = {7, 8, 9};
    seed48(seed);
    TreeShape roomy;
    {
      Tree t(pos, 0.01f, 100000);
      tree_treebuild();
      roomy = ShapeOfTree();
    }
    seed48(seed);
    Tree t(pos, 0.01f, 2);
    StdoutCapture cap;
    int numnodes = tree_treebuild();
    std::string out = cap.Finish();
    EXPECT_EQ(out.find("node budget of 2 exhausted at particle "), 0u) << out;
    EXPECT_NE(out.find("; building again with 4 nodes\n"), std::string::npos) << out;
    EXPECT_LT(numnodes, MaxNodes);
    EXPECT_GT(MaxNodes, 2);
    EXPECT_TRUE(ShapeOfTree() == roomy);
    CheckThreading();
  }
}

TEST(TreeBuild, ParticleOnACentrePlaneGoesLow) {
  Tree t({0, 0, 0, 1, 1, 1, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(tree_treebuild(), 2);  // shares octant 0 with particle 0
  EXPECT_EQ(Father[2], Father[0]);
}

// Identical positions with a positive softening end in different slots of a
// node smaller than a thousandth of it.
TEST(TreeBuild, DuplicatesSeparateBelowTheSoftening) {
  for (int rep = 0; rep < 20; rep++) {
    Tree t({0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 1, 1, 1}, 0.5f, 1000);
    tree_treebuild();
    ASSERT_EQ(Father[0], Father[1]);
    EXPECT_LT(Nodes[Father[0]].len, 0.0005f);
    EXPECT_EQ(Nodes[Father[0]].u.d.mass, 2);
  }
}

// Any particle set: the walk visits each particle once and each node before
// its subtree, the sibling link ends the subtree, masses and fathers agree.
void CheckThreading() {
  std::vector<int> w = Tree::Walk();
  std::vector<int> where(NumPart + MaxNodes + 1, -1);
  int particles = 0;
  for (int k = 0; k < (int)w.size(); k++) {
    ASSERT_EQ(where[w[k]], -1) << "element " << w[k] << " visited twice";
    where[w[k]] = k;
    particles += w[k] < NumPart;
  }
  ASSERT_EQ(particles, NumPart);
  EXPECT_EQ(Nodes[NumPart].u.d.mass, NumPart);
  for (int k = 0; k < (int)w.size(); k++) {
    int n = w[k];
    if (n < NumPart) {
      int f = Father[n];
      ASSERT_GE(f, NumPart);
      int end = Nodes[f].u.d.sibling < 0 ? (int)w.size() : where[Nodes[f].u.d.sibling];
      ASSERT_TRUE(where[f] < k && k < end);
      continue;
    }
    int sib = Nodes[n].u.d.sibling;
    int end = sib < 0 ? (int)w.size() : where[sib];
    ASSERT_GT(end, k);
    int count = 0;
    double sx = 0;
    for (int m = k + 1; m < end; m++)
      if (w[m] < NumPart) {
        count++;
        sx += P[w[m]].Pos[0];
      }
    ASSERT_EQ(Nodes[n].u.d.mass, count) << "node " << n;
    if (count && std::isfinite(sx)) {
      EXPECT_NEAR(Nodes[n].u.d.s[0], sx / count, 1e-4 * (1 + std::fabs(sx / count)));
    }
    if (Nodes[n].u.d.father >= 0) {
      ASSERT_LT(where[Nodes[n].u.d.father], k);
    }
  }
}

TEST(TreeBuild, ThreadingOfClusteredSetsWithDuplicates) {
  for (unsigned seed : {1u, 2u}) {
    Tree t(ClusteredPositions(3000, seed, 1.0f, 5), 0.001f);
    int numnodes = tree_treebuild();
    EXPECT_LT(numnodes, MaxNodes);
    CheckThreading();
  }
}

TEST(TreeBuild, NaNCoordinatesStillBuild) {
  const float nan = std::nanf("");
  Tree t({0, 0, 0, nan, 1, 1, 1, 1, 1, nan, nan, nan, 0.5f, 0.2f, 0.9f}, 0.01f);
  tree_treebuild();
  std::vector<int> w = Tree::Walk();
  int particles = 0;
  for (int k : w) particles += k < NumPart;
  EXPECT_EQ(particles, NumPart);
}

// drand48's state, read without disturbing it.
std::vector<unsigned short> RandomState() {
  unsigned short probe[3] = {0, 0, 0};
  unsigned short *old = seed48(probe);
  std::vector<unsigned short> st(old, old + 3);
  seed48(st.data());
  return st;
}

// Any number of particles at one point share one slot: the build is linear
// in their number and the walk visits each once (once a chain one node a
// particle deep, quadratic to build and recursive to thread).
TEST(TreeBuild, CoincidentParticlesShareOneSlot) {
  Tree t(std::vector<float>(3 * 300000, 0.25f));
  EXPECT_EQ(tree_treebuild(), 1);  // the root has side 0
  std::vector<int> w = Tree::Walk();
  ASSERT_EQ(w.size(), 300001u);
  for (int i = 0; i < 300000; i++) {
    ASSERT_EQ(w[i + 1], i);
    ASSERT_EQ(Father[i], NumPart);
  }
  EXPECT_EQ(Nodes[NumPart].u.d.mass, 300000);
}

// A clump of coincident particles and particles without positions inside
// an ordinary set: a few nodes down to the softening, then one slot.
TEST(TreeBuild, ClumpsAndNaNInsideASet) {
  const float nan = std::nanf("");
  std::vector<float> pos = UniformPositions(1000, 4);
  for (int i = 0; i < 50000; i++) pos.insert(pos.end(), {0.3f, 0.3f, 0.3f});
  for (int i = 0; i < 50000; i++) pos.insert(pos.end(), {nan, nan, nan});
  for (int i = 0; i < 1000; i++) pos.insert(pos.end(), {nan, 0.5f, 0.5f});
  Tree t(pos, 0.01f);
  const std::vector<unsigned short> before = RandomState();
  EXPECT_LT(tree_treebuild(), 5000);
  EXPECT_NE(RandomState(), before);  // coincident particles met: a random octant
  CheckThreading();
}

// Two distinct floats are separated however close they lie below the
// softening, by their octants, never at random; the chain may be as deep
// as float coordinates allow, and is threaded without recursion.
TEST(TreeBuild, DistinctParticlesSeparateByGeometryAtAnyDepth) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const struct {
    std::vector<float> pos;
    int depth;  // levels at least needed to separate them
  } sets[] = {
      {{0.5f, 0.5f, 0.5f, std::nextafter(0.5f, 1.0f), 0.5f, 0.5f, 0, 0, 0}, 20},
      {{1e38f, 0, 0, 0, 0, 0, tiny, 0, 0, 0, tiny, 0}, 270},
      {{1e8f, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, std::nextafter(1.0f, 2.0f)}, 45},
  };
  for (const auto &c : sets) {
    Tree t(c.pos, 100.0f);
    const std::vector<unsigned short> before = RandomState();
    StdoutCapture cap;  // the budget may grow
    EXPECT_GE(tree_treebuild(), c.depth);
    cap.Finish();
    EXPECT_EQ(RandomState(), before);
    CheckThreading();
  }
}

// Everything a build leaves: the nodes' records word for word, the links,
// its messages, the random state and the walk of the search index.
struct BuiltTree {
  int numnodes = 0, maxnodes = 0;
  std::vector<NODE> nodes;
  std::vector<int> next, father, walk;
  std::string out;
  std::vector<unsigned short> random;
};

BuiltTree BuildWith(const std::vector<float> &pos, float softening, int maxnodes, int threads, int cell) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  TreeBuildCell = cell;
  unsigned short seed[3] = {11, 12, 13};
  seed48(seed);
  BuiltTree b;
  {
    Tree t(pos, softening, maxnodes);
    StdoutCapture cap;
    b.numnodes = tree_treebuild();
    b.out = cap.Finish();
    b.maxnodes = MaxNodes;
    b.nodes.assign(Nodes + NumPart, Nodes + NumPart + b.numnodes);
    b.next.assign(Nextnode, Nextnode + NumPart);
    b.father.assign(Father, Father + NumPart);
    b.walk.assign(Index.idx, Index.idx + Index.n);
    b.random = RandomState();
  }
  TreeBuildCell = 0;
  omp_set_num_threads(saved);
  return b;
}

void ExpectSameTree(const BuiltTree &a, const BuiltTree &b, const std::string &what) {
  EXPECT_EQ(a.numnodes, b.numnodes) << what;
  EXPECT_EQ(a.maxnodes, b.maxnodes) << what;
  EXPECT_EQ(a.out, b.out) << what;
  EXPECT_EQ(a.random, b.random) << what;
  EXPECT_TRUE(a.next == b.next && a.father == b.father && a.walk == b.walk) << what;
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  for (size_t k = 0; k < a.nodes.size(); k++) {
    const int *x = (const int *)&a.nodes[k], *y = (const int *)&b.nodes[k];
    for (int w = 0; w < 12; w++) ASSERT_EQ(x[w], y[w]) << what << ": node " << k << " word " << w;
  }
}

// A team builds, numbers and threads the tree the one-thread build makes,
// bit for bit: with coincident particles that draw random octants, a zoom,
// particles without positions, a far outlier, and a budget that runs out.
TEST(TreeBuild, ATeamBuildsTheOneThreadTree) {
  const float nan = std::nanf("");
  std::vector<float> zoom = UniformPositions(2000, 3, 1000.0f);
  for (int i = 0; i < 5000; i++) {
    const std::vector<float> p = UniformPositions(1, 100 + i, 1e-3f);
    zoom.insert(zoom.end(), {123.4f + p[0], 456.7f + p[1], 789.0f + p[2]});
  }
  std::vector<float> clumps = UniformPositions(3000, 4);
  for (int c = 0; c < 30; c++)
    for (int r = 0; r < 40; r++) clumps.insert(clumps.end(), {clumps[3 * c], clumps[3 * c + 1], clumps[3 * c + 2]});
  for (int r = 0; r < 300; r++) clumps.insert(clumps.end(), {nan, nan, r % 2 ? nan : 0.5f});
  std::vector<float> outlier = UniformPositions(500, 5);
  outlier.insert(outlier.end(), {1e30f, 0, 0});
  const struct {
    const char *name;
    std::vector<float> pos;
    float softening;
    int maxnodes;
  } sets[] = {
      {"clustered with duplicates", ClusteredPositions(20000, 1, 1.0f, 5), 0.01f, -1},
      {"zoom", zoom, 10.0f, -1},
      {"clumps and NaN", clumps, 0.05f, -1},
      {"outlier", outlier, 1e-3f, -1},
      {"budget runs out", ClusteredPositions(5000, 2, 1.0f, 7), 0.01f, 300},
  };
  for (const auto &c : sets) {
    const BuiltTree one = BuildWith(c.pos, c.softening, c.maxnodes, 1, 0);
    for (int threads : {2, 5})
      for (int cell : {2, 37, 1000})
        ExpectSameTree(one, BuildWith(c.pos, c.softening, c.maxnodes, threads, cell),
                       std::string(c.name) + ", " + std::to_string(threads) + " threads, cells of " +
                           std::to_string(cell));
  }
}

}  // namespace

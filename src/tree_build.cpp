// The build's steps that the one-thread build (tree.cpp) and the team's
// build (tree_build_parallel.cpp) both take: the root, the growth of the node
// store when its budget runs out, and the start of the search index.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allvars.h"
#include "proto.h"
#include "tree_build.h"
#include "tree_index.h"
#include "vantorix.h"

search_index Index;

[[noreturn]] static void node_budget_exhausted(int i) {
  printf("maximum number %d of tree-nodes reached.\n", MaxNodes);
  printf("for particle %d  %g %g %g\n", i, (double)P[i].Pos[0], (double)P[i].Pos[1], (double)P[i].Pos[2]);
  fflush(stdout);
  exit(VTX_EXIT_NODE_BUDGET);
}

void tree_budget_exhausted(int stuck) {
  const long long ceiling = (long long)INT_MAX - NumPart;  // last index INT_MAX
  if ((long long)MaxNodes >= ceiling) node_budget_exhausted(stuck);
  long long grown = 2LL * (MaxNodes > 0 ? MaxNodes : 1);
  if (grown > ceiling) grown = ceiling;
  printf("node budget of %d exhausted at particle %d; building again with %lld nodes\n", MaxNodes, stuck, grown);
  fflush(stdout);
  free(Nodes_base);
  MaxNodes = (int)grown;
  size_t bytes = ((size_t)MaxNodes + 1) * sizeof(NODE);
  Nodes_base = (NODE *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE,
                                        "failed to allocate memory for %d tree-nodes (%g MB).\n", MaxNodes,
                                        (double)bytes / 1048576.0);
}

// Whether a - b <= h exactly (a two-sum gives the rounding error of a - b).
static bool difference_at_most(double a, double b, double h) {
  const double s = a - b, bp = s - a, ap = s - bp;
  const double err = (a - ap) + (-b - bp);
  return s < h || (s == h && err <= 0);
}

// The root's cube for the build: the recorded centre and side, its half
// side widened (to a float, so that the children's centres stay exact) when
// rounding left a particle's coordinate outside it.
static cell root_cell(const NODE *root, const float *xmin, const float *xmax) {
  cell g;
  for (int j = 0; j < 3; j++) g.c[j] = (double)root->center[j];
  g.h = 0.5 * (double)root->len;
  bool holds = true;
  double need = g.h;
  for (int j = 0; j < 3; j++) {
    if (!(xmin[j] <= xmax[j])) continue;  // no coordinate with a number
    holds = holds && difference_at_most(xmax[j], g.c[j], g.h) && difference_at_most(g.c[j], xmin[j], g.h);
    need = std::max(need, std::max((double)xmax[j] - g.c[j], g.c[j] - (double)xmin[j]));
  }
  if (!holds) {
    float r = (float)need;
    if ((double)r < need) r = nextafterf(r, INFINITY);
    g.h = (double)nextafterf(r, INFINITY);  // above the rounding of `need`
  }
  return g;
}

cell tree_root_setup(void) {
  // The box is the particles' own bounds, also beyond +-1e35 (or no node
  // centre would hold them and the search would miss them); an axis without
  // a number (all NaN) keeps the empty box [1e35, -1e35].
  float xmin[3] = {INFINITY, INFINITY, INFINITY}, xmax[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < NumPart; i++)
    for (int j = 0; j < 3; j++) {
      const float x = P[i].Pos[j];
      if (x > xmax[j]) xmax[j] = x;
      if (x < xmin[j]) xmin[j] = x;
    }
  for (int j = 0; j < 3; j++)
    if (!(xmin[j] <= xmax[j])) {
      xmin[j] = 1e35f;
      xmax[j] = -1e35f;
    }
  float len = xmax[0] - xmin[0];
  if (xmax[1] - xmin[1] > len) len = xmax[1] - xmin[1];
  if (xmax[2] - xmin[2] > len) len = xmax[2] - xmin[2];

  NODE *root = &Nodes[NumPart];
  // One value is its own centre, also where doubling it would overflow.
  for (int j = 0; j < 3; j++) root->center[j] = xmin[j] == xmax[j] ? xmin[j] : (xmin[j] + xmax[j]) * 0.5f;
  root->len = len;
  for (int k = 0; k < 8; k++) root->u.suns[k] = -1;
  return root_cell(root, xmin, xmax);
}

void tree_index_free(void) {
  free(Index.x);
  free(Index.y);
  free(Index.z);
  free(Index.idx);
  free(Index.nodes);
  memset(&Index, 0, sizeof Index);
}

void tree_index_start(void) {
  tree_index_free();
  const size_t n = NumPart > 0 ? (size_t)NumPart : 0;
  Index.idx = (int *)allocate_or_exit(n * sizeof(int), VTX_EXIT_ALLOC_TREE,
                                      "failed to allocate memory for the search index (%g MB).\n",
                                      (double)(n * sizeof(int)) / 1048576.0);
}

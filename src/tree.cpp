// Node store, octree construction and threading, the search index and the
// neighbour search.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allvars.h"
#include "proto.h"
#include "tree_build.h"
#include "tree_index.h"
#include "vantorix.h"


size_t tree_treeallocate(int maxnodes, int maxpart) {
  MaxNodes = maxnodes;
  // Counted in size_t: maxnodes + 1 must not overflow an int.
  size_t nrec = (size_t)maxnodes + 1;
  size_t bytes = nrec * sizeof(NODE), allbytes = 0;
  size_t n = maxpart > 0 ? (size_t)maxpart : 0;

  Nodes_base = (NODE *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE,
                                        "failed to allocate memory for %d tree-nodes (%g MB).\n", MaxNodes,
                                        (double)bytes / 1048576.0);
  allbytes += bytes;

  bytes = n * sizeof(int);
  Nextnode = (int *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_NEXTNODE,
                                     "Failed to allocate %d spaces for 'Nextnode' array (%g MB)\n", maxpart,
                                     (double)bytes / 1048576.0);
  allbytes += bytes;

  Father = (int *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_FATHER,
                                   "Failed to allocate %d spaces for 'Father' array (%g MB)\n", maxpart,
                                   (double)bytes / 1048576.0);
  allbytes += bytes;

  bytes = n * sizeof(r2data);
  R2list = (r2data *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE, "failed to allocate memory for R2list\n");
  allbytes += bytes;
  return allbytes;
}

void tree_treefree(void) {
  tree_index_free();
  free(R2list);
  free(Father);
  free(Nextnode);
  free(Nodes_base);
  R2list = nullptr;
  Father = nullptr;
  Nextnode = nullptr;
  Nodes_base = nullptr;
}

// ---------------------------------------------------------------------------
// Construction


// One attempt at the build within the budget MaxNodes: the number of nodes,
// or -1 with *stuck the particle being inserted when the budget ran out.
static int tree_build_within_budget(int *stuck);
static void tree_index_build(void);


// Builds the octree, growing the node store when the budget runs out: the
// build starts again from the same state, the random sequence included, so
// a tree that fits the first budget is the one a single attempt gives. The
// budget doubles up to the largest that node indices allow; only there does
// the build end with the node-budget message. A team builds the same tree
// (tree_build_parallel). Then the search index.
int tree_treebuild(void) {
  // drand48's state, read without disturbing it (seed48 returns the old one).
  unsigned short probe[3] = {0, 0, 0}, start[3];
  memcpy(start, seed48(probe), sizeof start);
  seed48(start);
  int numnodes = tree_build_parallel();
  if (numnodes < 0) {
    seed48(start);
    for (;;) {
      int stuck = 0;
      numnodes = tree_build_within_budget(&stuck);
      if (numnodes >= 0) break;
      tree_budget_exhausted(stuck);
      seed48(start);
    }
  }
  tree_index_build();
  return numnodes;
}

// The node store as the one-thread build fills it: nodes numbered in the
// order they are made, within the budget MaxNodes.
struct store_nodes {
  int numnodes, nfree;
  NODE &node(int id) { return Nodes[id]; }
  int fresh() { return nfree; }
  bool made(int, int) {
    ++numnodes;
    // Node indices are ints: the end of the index space ends the budget too.
    if (numnodes >= MaxNodes || nfree == INT_MAX) return false;
    nfree++;
    return true;
  }
  double random(int, int) { return drand48(); }
};

static void tree_thread(void);


static int tree_build_within_budget(int *stuck) {
  Nodes = Nodes_base - NumPart;
  const cell g = tree_root_setup();
  store_nodes st{1, NumPart + 1};
  for (int i = 0; i < NumPart; i++)
    if (tree_insert_at(i, NumPart, g, 0, st) != INSERTED) {
      *stuck = i;
      return -1;
    }
  tree_thread();
  return st.numnodes;
}

// ---------------------------------------------------------------------------
// Threading


static walk_cursor Walk;  // the threading's cursor for tree_update_node_recursive

// Threads the subtree at `no`, iteratively (see thread_subtree).
void tree_update_node_recursive(int no, int sib, int father) {
  if (no < NumPart) {
    thread_frame f{father, sib, father, 0, {0}, 0, {0, 0, 0}};
    thread_slot(no, &f, Walk);
    return;
  }
  const size_t bytes = sizeof(thread_frame) * (MAX_TREE_DEPTH + 2);
  thread_frame *st = (thread_frame *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE,
                                                      "failed to allocate memory for the tree walk\n");
  thread_subtree(no, sib, father, Walk, st, none_done());
  free(st);
}



static void tree_thread(void) {
  tree_index_start();
  Walk = {-1, Index.idx, 0};
  tree_update_node_recursive(NumPart, -1, -1);
  tree_walk_close(Walk.last);
  Index.n = Walk.n;
}

// ---------------------------------------------------------------------------
// The search index: positions in walk order and bounds over its leaves.

static search_box box_of_leaf(int leaf) {
  search_box b = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  const int w0 = leaf * INDEX_LEAF, w1 = std::min(w0 + INDEX_LEAF, Index.n);
  for (int w = w0; w < w1; w++) {
    const float v[3] = {Index.x[w], Index.y[w], Index.z[w]};
    if (v[0] != v[0]) continue;
    for (int j = 0; j < 3; j++) {
      b.lo[j] = std::min(b.lo[j], v[j]);
      b.hi[j] = std::max(b.hi[j], v[j]);
    }
  }
  return b;
}

// Bounds of child c of node j at level L (level 0: leaf 8 j + c).
static search_box child_box(int L, int j, int c) {
  const int k = 8 * j + c;
  if (L == 1) return box_of_leaf(k);
  search_box b = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  const index_node &nd = Index.level[L - 1][k];
  for (int a = 0; a < 3; a++)
    for (int g = 0; g < 8; g++) {
      b.lo[a] = std::min(b.lo[a], nd.lo[a][g]);
      b.hi[a] = std::max(b.hi[a], nd.hi[a][g]);
    }
  return b;
}

static void tree_index_build(void) {
  const int n = Index.n;  // particles placed by the threading
  const size_t bytes = (size_t)(n > 0 ? n : 0) * sizeof(float);
  const char *msg = "failed to allocate memory for the search index (%g MB).\n";
  Index.x = (float *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE, msg, bytes / 1048576.0);
  Index.y = (float *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE, msg, bytes / 1048576.0);
  Index.z = (float *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE, msg, bytes / 1048576.0);
  int nfinite = 0;
#pragma omp parallel for schedule(static) reduction(+ : nfinite) if (n > 65536)
  for (int w = 0; w < n; w++) {
    const float *p = P[Index.idx[w]].Pos;
    const bool ok = finite_point(p);
    nfinite += ok;
    Index.x[w] = ok ? p[0] : NAN;
    Index.y[w] = ok ? p[1] : NAN;
    Index.z[w] = ok ? p[2] : NAN;
  }
  Index.nfinite = nfinite;
  Index.nleaf = (n + INDEX_LEAF - 1) / INDEX_LEAF;
  Index.all = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  if (Index.nleaf == 0) return;
  // Levels up to one node.
  size_t total = 0;
  Index.count[0] = Index.nleaf;
  int L = 0;
  do {
    L++;
    Index.count[L] = (Index.count[L - 1] + 7) / 8;
    total += (size_t)Index.count[L];
  } while (Index.count[L] > 1);
  Index.top = L;
  const size_t nodebytes = total * sizeof(index_node);
  Index.nodes = (index_node *)allocate_or_exit(nodebytes, VTX_EXIT_ALLOC_TREE, msg, nodebytes / 1048576.0);
  index_node *at = Index.nodes;
  for (L = 1; L <= Index.top; L++) {
    Index.level[L] = at;
    at += Index.count[L];
  }
  for (L = 1; L <= Index.top; L++) {
    const int count = Index.count[L];
#pragma omp parallel for schedule(static) if (count > 4096)
    for (int j = 0; j < count; j++) {
      index_node &nd = Index.level[L][j];
      for (int c = 0; c < 8; c++) {
        const search_box b = 8 * j + c < Index.count[L - 1]
                                 ? child_box(L, j, c)
                                 : search_box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
        for (int a = 0; a < 3; a++) {
          nd.lo[a][c] = b.lo[a];
          nd.hi[a][c] = b.hi[a];
        }
      }
    }
  }
  Index.all = child_box(Index.top + 1, 0, 0);
}

// The smallest float at or above v.
static inline float float_at_least(double v) {
  float f = (float)v;
  return (double)f < v ? nextafterf(f, INFINITY) : f;
}

// Half the side of the smallest node around particle i that holds at least
// `count` particles, or 0 when no node does (or its side is not a usable
// radius). Needs the threaded tree (Father and the node masses).
float tree_half_side_holding(int i, int count) {
  int no = Father[i];
  while (no >= 0 && Nodes[no].u.d.mass < count) no = Nodes[no].u.d.father;
  float g = no >= 0 ? 0.5f * Nodes[no].len : 0.0f;
  return (g > 0 && g < 3.0e38f) ? g : 0.0f;
}

// ---------------------------------------------------------------------------
// Range search

// The walk over the index, in walk order, with what happens to each member
// left to `sink`: the list of the search interface stores them, the
// concurrent search keeps only the smallest ones. A particle is a member
// when it lies within hguess of the centre on each axis (single-precision
// differences) and its squared distance (those differences widened, their
// squares summed in double) is below the squared radius; a leaf's or
// node's bounds prune it only where every particle inside fails the axis
// test. A sink keeping the k smallest may narrow the cut `hg` once it is
// full (sink.narrow): only particles that cannot displace one it holds are
// skipped then, so the k smallest, and the count's test against k, are the
// same.
template <class Sink>
static int index_walk(const float *searchcenter, float hguess, Sink &sink) {
  const double h2 = search_h2(hguess);
  double hg = (double)hguess;
  float reach = hguess;  // the bounds' cut: the float at or above hg
  const float sx = searchcenter[0], sy = searchcenter[1], sz = searchcenter[2];
  const search_box q = {{sx, sy, sz}, {sx, sy, sz}};
  const float *X = Index.x, *Y = Index.y, *Z = Index.z;
  int numngb = 0;
  index_visit(q, &reach, [&](int leaf) {
    const int w1 = std::min((leaf + 1) * INDEX_LEAF, Index.n);
    for (int w = leaf * INDEX_LEAF; w < w1; w++) {
      const double dx = (double)(X[w] - sx);
      if (dx < -hg || dx > hg) continue;
      const double dy = (double)(Y[w] - sy);
      if (dy < -hg || dy > hg) continue;
      const double dz = (double)(Z[w] - sz);
      if (dz < -hg || dz > hg) continue;
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (r2 < h2) {
        sink.add(numngb, r2, Index.idx[w]);
        numngb++;
        if (sink.narrow(&hg)) reach = float_at_least(hg);
      }
    }
  });
  return numngb;
}

struct R2listSink {
  inline void add(int n, double r2, int p) {
    R2list[n].r2 = (float)r2;
    R2list[n].index = p;
  }
  inline bool narrow(double *) { return false; }
};

int ngb_treefind_variable(float *searchcenter, float hguess) {
  // A centre without finite coordinates has no finite distance to anyone.
  if (NumPart < 0 || !finite_point(searchcenter)) return 0;
  R2listSink sink;
  return index_walk(searchcenter, hguess, sink);
}

int ngb_compare_key(const void *a, const void *b) {
  float ra = ((const r2data *)a)->r2, rb = ((const r2data *)b)->r2;
  if (ra < rb) return -1;
  if (ra > rb) return 1;
  return 0;
}

// Counts the members of a search whose squared distance is at most `limit`.
struct CountSink {
  double limit;
  int count;
  inline void add(int, double r2, int) { count += r2 <= limit; }
  inline bool narrow(double *) { return false; }
};

// The desngb-th smallest squared distance of the search at radius hguess,
// exactly, in double, where its float does not hold it (0 but maybe not
// zero, subnormal, or beyond the float range): bisection over the bit
// patterns of non-negative doubles (about 64 more walks, only for such
// sets), after one walk that settles an exact zero.
static double kth_r2_by_counts(const float *xyz, int desngb, float hguess) {
  CountSink zero{0.0, 0};
  index_walk(xyz, hguess, zero);
  if (zero.count >= desngb) return 0.0;
  uint64_t lo = 0, hi = 0x7ff0000000000000ull;  // +inf
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    double v;
    memcpy(&v, &mid, sizeof v);
    CountSink sink{v, 0};
    index_walk(xyz, hguess, sink);
    if (sink.count >= desngb)
      hi = mid;
    else
      lo = mid + 1;
  }
  double r2;
  memcpy(&r2, &lo, sizeof r2);
  return r2;
}

float ngb_treefind(float *xyz, int desngb, float hguess) {
  if (hguess == 0) hguess = Hmax / FIRST_RADIUS_DIVISOR;
  // Nobody lies within any radius of a centre without finite coordinates:
  // the radius would grow until it gives up.
  if (desngb >= 1 && !finite_point(xyz)) return Hmax;
  int numngb;
  for (;;) {
    numngb = ngb_treefind_variable(xyz, hguess);
    if (numngb >= desngb) break;
    if (!grow_radius(&hguess)) return Hmax;
  }
  qsort(R2list, numngb, sizeof(r2data), ngb_compare_key);
  const float r2 = R2list[desngb - 1].r2;
  if (r2 >= FLT_MIN && r2 <= FLT_MAX) return sqrtf(r2);
  return kth_length(kth_r2_by_counts(xyz, desngb, hguess));
}

// Keeps the `cap` smallest squared distances of a search in a max-heap.
// Which ones are kept, and so heap[0] at the end, does not depend on how
// the heap is arranged.
struct KthSink {
  double *heap;
  int cap;
  int size;
  double narrowed_at;  // heap[0] when the cut was last narrowed
  inline void add(int, double r2, int) {
    if (size < cap) {
      heap[size++] = r2;
      std::push_heap(heap, heap + size);
    } else if (cap > 0 && r2 < heap[0]) {
      replace_top(r2);
    }
  }
  // The largest value leaves and r2 sifts down from the top.
  inline void replace_top(double r2) {
    int i = 0;
    for (;;) {
      int c = 2 * i + 1;
      if (c >= size) break;
      if (c + 1 < size && heap[c] < heap[c + 1]) c++;
      if (!(r2 < heap[c])) break;
      heap[i] = heap[c];
      i = c;
    }
    heap[i] = r2;
  }
  // Once full, a particle or bound farther than sqrt(heap[0]) along one
  // axis cannot displace a kept value: its squared distance, summed from
  // non-negative terms in rounded arithmetic, is at least that axis's
  // square, which exceeds heap[0] for a cut at or above the exact root.
  inline bool narrow(double *hg) {
    if (size < cap || cap == 0 || heap[0] == narrowed_at) return false;
    narrowed_at = heap[0];
    const double cut = nextafter(sqrt(heap[0]), INFINITY);
    if (!(cut < *hg)) return false;
    *hg = cut;
    return true;
  }
};

// The k-th smallest squared distance from xyz to any particle, finite ones
// only, exactly; +inf when fewer than k are finite. `heap` holds k doubles.
double ngb_kth_r2_private(const float *xyz, int k, double *heap) {
  KthSink sink{heap, k, 0, -1.0};
  index_walk(xyz, INFINITY, sink);
  return sink.size == k ? heap[0] : INFINITY;
}

// Node store, octree construction and threading, neighbour search.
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
#include "vantorix.h"

static int last;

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
  free(R2list);
  free(Father);
  free(Nextnode);
  free(Nodes_base);
  R2list = nullptr;
  Father = nullptr;
  Nextnode = nullptr;
  Nodes_base = nullptr;
}

// Octant of a point in a node: strict comparisons, so a coordinate on the
// centre plane (or NaN) counts as the lower half.
static inline int octant(const float *pos, const float *center) {
  int sub = 0;
  if (pos[0] > center[0]) sub += 1;
  if (pos[1] > center[1]) sub += 2;
  if (pos[2] > center[2]) sub += 4;
  return sub;
}

[[noreturn]] static void node_budget_exhausted(int i) {
  printf("maximum number %d of tree-nodes reached.\n", MaxNodes);
  printf("for particle %d  %g %g %g\n", i, (double)P[i].Pos[0], (double)P[i].Pos[1], (double)P[i].Pos[2]);
  fflush(stdout);
  exit(VTX_EXIT_NODE_BUDGET);
}

// One attempt at the build within the budget MaxNodes: the number of nodes,
// or -1 with *stuck the particle being inserted when the budget ran out.
static int tree_build_within_budget(int *stuck);

// Builds the octree, growing the node store when the budget runs out: the
// build starts again from the same state, the random sequence included, so
// a tree that fits the first budget is the one a single attempt gives. The
// budget doubles up to the largest that node indices allow; only there does
// the build end with the node-budget message.
int tree_treebuild(void) {
  // drand48's state, read without disturbing it (seed48 returns the old one).
  unsigned short probe[3] = {0, 0, 0}, start[3];
  memcpy(start, seed48(probe), sizeof start);
  seed48(start);
  const long long ceiling = (long long)INT_MAX - NumPart;  // last index INT_MAX
  for (;;) {
    int stuck = 0;
    int numnodes = tree_build_within_budget(&stuck);
    if (numnodes >= 0) return numnodes;
    if ((long long)MaxNodes >= ceiling) node_budget_exhausted(stuck);
    long long grown = 2LL * (MaxNodes > 0 ? MaxNodes : 1);
    if (grown > ceiling) grown = ceiling;
    printf("node budget of %d exhausted at particle %d; building again with %lld nodes\n", MaxNodes, stuck,
           grown);
    fflush(stdout);
    free(Nodes_base);
    MaxNodes = (int)grown;
    size_t bytes = ((size_t)MaxNodes + 1) * sizeof(NODE);
    Nodes_base = (NODE *)allocate_or_exit(bytes, VTX_EXIT_ALLOC_TREE,
                                          "failed to allocate memory for %d tree-nodes (%g MB).\n", MaxNodes,
                                          (double)bytes / 1048576.0);
    seed48(start);
  }
}

static int tree_build_within_budget(int *stuck) {
  Nodes = Nodes_base - NumPart;
  int nfree = NumPart + 1;
  int numnodes = 1;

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

  const double tiny = 0.001 * (double)Softening;
  for (int i = 0; i < NumPart; i++) {
    int th = NumPart, parent = -1, subnode = 0;
    for (;;) {
      if (th >= NumPart) {
        subnode = octant(P[i].Pos, Nodes[th].center);
        int nn = Nodes[th].u.suns[subnode];
        if (nn < 0) {
          Nodes[th].u.suns[subnode] = i;
          break;
        }
        parent = th;
        th = nn;
        continue;
      }
      // Slot `subnode` of `parent` holds particle th: split it.
      NODE *par = &Nodes[parent];
      NODE *nfr = &Nodes[nfree];
      par->u.suns[subnode] = nfree;
      nfr->len = par->len * 0.5f;
      double lenhalf = 0.25 * (double)par->len;
      for (int j = 0; j < 3; j++)
        nfr->center[j] = (float)((double)par->center[j] + ((subnode & (1 << j)) ? lenhalf : -lenhalf));
      for (int k = 0; k < 8; k++) nfr->u.suns[k] = -1;
      int sub = octant(P[th].Pos, nfr->center);
      if (tiny > (double)nfr->len) {
        sub = (int)(8.0 * drand48());
        if (sub > 7) sub = 7;
      }
      nfr->u.suns[sub] = th;
      numnodes++;
      // Node indices are ints: the end of the index space ends the budget too.
      if (numnodes >= MaxNodes || nfree == INT_MAX) {
        *stuck = i;
        return -1;
      }
      nfree++;
      th = nfree - 1;
    }
  }

  last = -1;
  tree_update_node_recursive(NumPart, -1, -1);
  if (last >= NumPart)
    Nodes[last].u.d.nextnode = -1;
  else
    Nextnode[last] = -1;
  return numnodes;
}

static inline void place_in_walk(int no) {
  if (last >= 0) {
    if (last >= NumPart)
      Nodes[last].u.d.nextnode = no;
    else
      Nextnode[last] = no;
  }
  last = no;
}

void tree_update_node_recursive(int no, int sib, int father) {
  if (no < NumPart) {
    place_in_walk(no);
    Father[no] = father;
    return;
  }
  int suns[8];
  memcpy(suns, Nodes[no].u.suns, sizeof suns);
  place_in_walk(no);

  int mass = 0;
  double s[3] = {0, 0, 0};
  for (int j = 0; j < 8; j++) {
    int p = suns[j];
    if (p < 0) continue;
    int nextsib = sib;
    for (int jj = j + 1; jj < 8; jj++)
      if (suns[jj] >= 0) {
        nextsib = suns[jj];
        break;
      }
    tree_update_node_recursive(p, nextsib, no);
    if (p >= NumPart) {
      int m = Nodes[p].u.d.mass;
      mass += m;
      for (int k = 0; k < 3; k++) s[k] += (double)((float)m * Nodes[p].u.d.s[k]);
    } else {
      mass += 1;
      for (int k = 0; k < 3; k++) s[k] += (double)P[p].Pos[k];
    }
  }
  NODE *nd = &Nodes[no];
  for (int k = 0; k < 3; k++) {
    double v = mass ? s[k] / (double)mass : (double)nd->center[k];
    nd->u.d.s[k] = (float)v;
  }
  nd->u.d.mass = mass;
  nd->u.d.sibling = sib;
  nd->u.d.father = father;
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

// The squared search radius: the square in float, as always; a radius whose
// square overflows it (beyond about 1.8e19) is squared in double, so that
// the test stays a sphere rather than the whole cube.
static inline double search_h2(float hguess) {
  const float hh = hguess * hguess;
  return hh <= FLT_MAX ? (double)hh : (double)hguess * (double)hguess;
}

// The range search, with what happens to each member left to `sink`: the
// list of the search interface stores them, the parallel smoothing-length
// pass keeps only the smallest ones. Both walk and test identically, except
// that a sink keeping the k smallest may narrow the cut `hg` once it is full
// (sink.narrow): only particles that cannot displace one it holds are
// skipped, so the k smallest, and the count's test against k, are the same.
template <class Sink>
static inline int ngb_walk(const float *searchcenter, float hguess, Sink &sink) {
  const double h2 = search_h2(hguess);
  double hg = (double)hguess;
  const float sx = searchcenter[0], sy = searchcenter[1], sz = searchcenter[2];
  int numngb = 0;
  int no = NumPart;
  while (no >= 0) {
    if (no < NumPart) {
      const int p = no;
      no = Nextnode[p];
      const double dx = (double)(P[p].Pos[0] - sx);
      if (dx < -hg || dx > hg) continue;
      const double dy = (double)(P[p].Pos[1] - sy);
      if (dy < -hg || dy > hg) continue;
      const double dz = (double)(P[p].Pos[2] - sz);
      if (dz < -hg || dz > hg) continue;
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (r2 < h2) {
        sink.add(numngb, r2, p);
        numngb++;
        sink.narrow(&hg);
      }
    } else {
      const NODE *th = &Nodes[no];
      no = th->u.d.sibling;
      const double half = 0.5 * (double)th->len;
      double d = (double)(th->center[0] - sx);
      if (d + half < -hg || d - half > hg) continue;
      d = (double)(th->center[1] - sy);
      if (d + half < -hg || d - half > hg) continue;
      d = (double)(th->center[2] - sz);
      if (d + half < -hg || d - half > hg) continue;
      no = th->u.d.nextnode;
    }
  }
  return numngb;
}

struct R2listSink {
  inline void add(int n, double r2, int p) {
    R2list[n].r2 = (float)r2;
    R2list[n].index = p;
  }
  inline void narrow(double *) {}
};

int ngb_treefind_variable(float *searchcenter, float hguess) {
  if (NumPart < 0) return 0;
  R2listSink sink;
  return ngb_walk(searchcenter, hguess, sink);
}

int ngb_compare_key(const void *a, const void *b) {
  float ra = ((const r2data *)a)->r2, rb = ((const r2data *)b)->r2;
  if (ra < rb) return -1;
  if (ra > rb) return 1;
  return 0;
}

// The next radius after a search that found too few, or 0 when the search
// must give up with Hmax. A radius that 1.26 cannot grow (0, or the
// smallest subnormal) would be searched again forever, so it gives up too.
static inline bool grow_radius(float *hguess) {
  if (!(*hguess < Hmax)) return false;
  float g = (float)((double)*hguess * 1.26);
  if (g == *hguess) return false;
  *hguess = g;
  return true;
}

// Counts the members of a search whose squared distance is at most `limit`.
struct CountSink {
  double limit;
  int count;
  inline void add(int, double r2, int) { count += r2 <= limit; }
  inline void narrow(double *) {}
};

// The desngb-th smallest squared distance of the search at radius hguess
// when it lies beyond the float range (its float is +inf): found exactly, in
// double, by bisecting over the bit patterns of non-negative doubles (about
// 64 more walks, only for such far neighbours). Positions spread at most
// 1e38, so the distance itself is a finite float.
static float kth_distance_beyond_float(const float *xyz, int desngb, float hguess) {
  uint64_t lo = 0, hi = 0x7ff0000000000000ull;  // +inf
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    double v;
    memcpy(&v, &mid, sizeof v);
    CountSink sink{v, 0};
    ngb_walk(xyz, hguess, sink);
    if (sink.count >= desngb)
      hi = mid;
    else
      lo = mid + 1;
  }
  double r2;
  memcpy(&r2, &lo, sizeof r2);
  return (float)sqrt(r2);
}

float ngb_treefind(float *xyz, int desngb, float hguess) {
  if (hguess == 0) hguess = Hmax / FIRST_RADIUS_DIVISOR;
  int numngb;
  for (;;) {
    numngb = ngb_treefind_variable(xyz, hguess);
    if (numngb >= desngb) break;
    if (!grow_radius(&hguess)) return Hmax;
  }
  qsort(R2list, numngb, sizeof(r2data), ngb_compare_key);
  if (R2list[desngb - 1].r2 > FLT_MAX) return kth_distance_beyond_float(xyz, desngb, hguess);
  return sqrtf(R2list[desngb - 1].r2);
}

// Keeps the `cap` smallest squared distances of a search in a max-heap.
// Which ones are kept, and so heap[0] at the end, does not depend on how
// the heap is arranged.
struct KthSink {
  float *heap;
  int cap;
  int size;
  double slack;  // absolute widening of a narrowed cut (see narrow)
  float narrowed_at;  // heap[0] when the cut was last narrowed
  inline void add(int, double r2d, int) {
    const float r2 = (float)r2d;
    if (size < cap) {
      heap[size++] = r2;
      std::push_heap(heap, heap + size);
    } else if (cap > 0 && r2 < heap[0]) {
      replace_top(r2);
    }
  }
  // The largest value leaves and r2 sifts down from the top.
  inline void replace_top(float r2) {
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
  // Once full, a particle or node farther than sqrt(heap[0]) along one axis
  // cannot displace a kept value: its squared distance, summed from
  // non-negative terms in rounded arithmetic, is at least that axis's square.
  // The cut is widened by a relative 2^-40 (so its square stays above
  // heap[0] after rounding) and by `slack`, which covers nodes whose rounded
  // centres leave their particles a few units in the last place outside
  // their boxes, and the rounding of the centres' offsets.
  inline void narrow(double *hg) {
    if (size < cap || cap == 0 || heap[0] == narrowed_at) return;
    narrowed_at = heap[0];
    double cut = sqrt((double)heap[0]) * (1.0 + 0x1p-40) + slack;
    if (cut < *hg) *hg = cut;  // never for a kept +inf (beyond the float range)
  }
};

// The slack of a narrowed cut: far above the rounding of box centres and
// offsets (some 40 half-units in the last place of the largest coordinate
// for the deepest chains), far below any search radius that matters.
static double narrowing_slack(void) {
  const NODE *root = &Nodes[NumPart];
  double m = fabs((double)root->center[0]);
  for (int j = 1; j < 3; j++)
    if (fabs((double)root->center[j]) > m) m = fabs((double)root->center[j]);
  return 0x1p-14 * (m + (double)root->len);
}

// The tree in walk order, for the concurrent search: node or particle j of
// the walk at WalkOrder[j], so that opening a node or passing a particle
// steps to j + 1 and skipping a node jumps to its sibling's entry. The walk
// visits the same entries with the same values as over the node store, in
// contiguous memory.
struct walk_entry {
  float c[3];  // node centre or particle position
  float len;   // node side (unused for a particle)
  int skip;    // a node's sibling's entry (WalkCount at the end); -1: a particle
};
static walk_entry *WalkOrder;
static int WalkCount;

static inline int walk_next(int no) { return no < NumPart ? Nextnode[no] : Nodes[no].u.d.nextnode; }

bool tree_walk_order_build(void) {
  tree_walk_order_free();
  if (NumPart < 1) return false;
  long long count = 0;
  for (int no = NumPart; no >= 0; no = walk_next(no)) count++;
  if (count > INT_MAX) return false;
  // Nodes (and their entries) whose sibling is not yet placed, innermost on
  // top: nested subtrees that end together are closed together.
  struct open_node {
    int no, entry;
  };
  open_node *open = (open_node *)MallocFunc(sizeof(open_node) * (size_t)count);
  WalkOrder = (walk_entry *)MallocFunc(sizeof(walk_entry) * (size_t)count);
  if (!open || !WalkOrder) {
    free(open);
    tree_walk_order_free();
    return false;
  }
  int nopen = 0, j = 0;
  for (int no = NumPart; no >= 0; no = walk_next(no), j++) {
    while (nopen > 0 && Nodes[open[nopen - 1].no].u.d.sibling == no) WalkOrder[open[--nopen].entry].skip = j;
    walk_entry &e = WalkOrder[j];
    if (no < NumPart) {
      for (int k = 0; k < 3; k++) e.c[k] = P[no].Pos[k];
      e.len = 0;
      e.skip = -1;
    } else {
      for (int k = 0; k < 3; k++) e.c[k] = Nodes[no].center[k];
      e.len = Nodes[no].len;
      e.skip = (int)count;
      open[nopen++] = {no, j};
    }
  }
  free(open);
  WalkCount = (int)count;
  return true;
}

void tree_walk_order_free(void) {
  free(WalkOrder);
  WalkOrder = nullptr;
  WalkCount = 0;
}

// ngb_walk over WalkOrder: the same tests on the same values in the same
// order, evaluated without a branch per axis (an entry's outcome is one
// branch; the tests themselves are those of ngb_walk, NaN included).
static inline int ngb_walk_ordered(const float *searchcenter, float hguess, KthSink &sink) {
  const double h2 = search_h2(hguess);
  double hg = (double)hguess;
  const float sx = searchcenter[0], sy = searchcenter[1], sz = searchcenter[2];
  const walk_entry *w = WalkOrder;
  const int end = WalkCount;
  int numngb = 0;
  int j = 0;
  while (j < end) {
    const walk_entry &e = w[j];
    const double dx = (double)(e.c[0] - sx), dy = (double)(e.c[1] - sy), dz = (double)(e.c[2] - sz);
    if (e.skip < 0) {
      j++;
      const bool out = (dx < -hg) | (dx > hg) | (dy < -hg) | (dy > hg) | (dz < -hg) | (dz > hg);
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (!out & (r2 < h2)) {
        sink.add(numngb, r2, 0);
        numngb++;
        sink.narrow(&hg);
      }
    } else {
      const double half = 0.5 * (double)e.len;
      const bool out = (dx + half < -hg) | (dx - half > hg) | (dy + half < -hg) | (dy - half > hg) |
                       (dz + half < -hg) | (dz - half > hg);
      j = out ? e.skip : j + 1;
    }
  }
  return numngb;
}

// ngb_treefind with private scratch, for concurrent use over a built tree:
// the same radii, tests and result, without touching R2list. `heap` holds
// desngb floats; none are needed when desngb exceeds NumPart, since such a
// search can only end with Hmax.
float ngb_treefind_private(const float *xyz, int desngb, float hguess, float *heap) {
  if (hguess == 0) hguess = Hmax / FIRST_RADIUS_DIVISOR;
  KthSink sink{heap, desngb <= NumPart ? desngb : 0, 0, NumPart > 0 ? narrowing_slack() : 0.0, -1.0f};
  for (;;) {
    sink.size = 0;
    sink.narrowed_at = -1.0f;
    int numngb = NumPart < 0 ? 0 : WalkOrder ? ngb_walk_ordered(xyz, hguess, sink) : ngb_walk(xyz, hguess, sink);
    if (numngb >= desngb) break;
    if (!grow_radius(&hguess)) return Hmax;
  }
  if (heap[0] > FLT_MAX) return kth_distance_beyond_float(xyz, desngb, hguess);
  return sqrtf(heap[0]);
}

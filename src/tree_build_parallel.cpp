// The octree built by a team, node for node the tree of the one-thread build.
//
// In the one-thread build a node is made when the second particle (in index
// order) of its cube arrives, and nodes are numbered in the order they are
// made: by that particle, and down its chain by depth. Above the level where
// coincident particles start sharing slots (a node below a thousandth of the
// softening, or of side 0, or 400 levels down) every cube with two or more
// particles is a node and each particle sits in the slot of its octant. So
// the top levels split the particles by octant, stably (each cube keeps its
// particles in index order), until the cubes hold few enough; each such cell
// is built by one thread with the one-thread insertion, into a pool of its
// own; every node is keyed by the particle that made it and its depth, and a
// prefix sum over the particles' counts gives its number. Random octants are
// drawn only where the first two particles of a cube just below the softening
// coincide, which the split does not decide: cells that draw are built again
// with the values of the random sequence in the order of their keys. The
// threading runs cell by cell, the top last.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "tree_build.h"
#include "tree_index.h"
#include "vantorix.h"

namespace {

// A cube of the top levels.
struct top_region {
  cell g;
  int depth;
  float len;        // the node's side as recorded (the parent's times 0.5f)
  int first, count; // its particles: list[buf][first .. first + count)
  int buf;          // (a split region's list is overwritten by its children's)
  int p0, p1;       // its first two particles (the second makes its node)
  int child[8];     // the regions of its octants (split regions), -1 if empty
  bool split;       // a node of the top, its octants regions of their own
  int cellno;       // its cell (two or more particles, not split), or -1
};

// A node made by a cell's build: who made it, how deep, and whether the
// particle already there took a random octant.
struct node_key {
  int creator;
  short depth;
  short drew;
};

// One thread's nodes, cell after cell.
struct node_pool {
  NODE *nodes;
  node_key *keys;
  long size, cap;
};

struct build_cell {
  int region;
  int pool;     // which pool holds its nodes
  long base;    // its first node there (its root)
  long count;   // its nodes
  int draws;    // random octants it drew
  const double *values;  // the values of those draws, once known
  int walk_first, walk_last;  // its root and the last element of its walk
  int offset;   // its first particle's place in walk order
  int sib, father;  // what follows it in the walk, the node holding it
};

bool pool_reserve(node_pool *p, long need) {
  if (need <= p->cap) return true;
  long cap = std::max(need, 2 * p->cap + 1024);
  NODE *n = (NODE *)MallocFunc(sizeof(NODE) * cap);
  node_key *k = (node_key *)MallocFunc(sizeof(node_key) * cap);
  if (!n || !k) {
    free(n);
    free(k);
    return false;
  }
  if (p->size) {
    memcpy(n, p->nodes, sizeof(NODE) * p->size);
    memcpy(k, p->keys, sizeof(node_key) * p->size);
  }
  free(p->nodes);
  free(p->keys);
  p->nodes = n;
  p->keys = k;
  p->cap = cap;
  return true;
}

// The store a cell is built in: its nodes numbered NumPart + 1 + j for
// the j-th it makes.
struct cell_store {
  node_pool *pool;
  long base;
  int draws;
  const double *values;  // null: values not known yet (0 is used)
  bool drawing;          // the node being made drew
  int *count, *first_depth;  // per particle: nodes made, the shallowest's depth
  NODE &node(int id) { return pool->nodes[base + (id - NumPart - 1)]; }
  int fresh() {
    if (pool->size - base >= (long)INT_MAX - NumPart - 1 || !pool_reserve(pool, pool->size + 1)) return -1;
    return (int)(NumPart + 1 + (pool->size - base));
  }
  bool made(int creator, int depth) {
    pool->keys[pool->size++] = {creator, (short)depth, (short)drawing};
    drawing = false;
    count[creator]++;
    if (depth < first_depth[creator]) first_depth[creator] = depth;
    return true;
  }
  double random(int, int) {
    const double v = values ? values[draws] : 0.0;
    draws++;
    drawing = true;
    return v;
  }
};

// Stable split of n particles (src) by octant in cube g into dst; counts of
// each octant in out. A team shares a large split (`team`), otherwise one
// thread does it.
void split_particles(const int *src, int *dst, int n, const cell &g, int *out, bool team) {
  if (!team) {
    int at[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int q = 0; q < n; q++) at[octant_of(P[src[q]].Pos, g.c)]++;
    for (int s = 0, sum = 0; s < 8; s++) {
      out[s] = at[s];
      const int m = at[s];
      at[s] = sum;
      sum += m;
    }
    for (int q = 0; q < n; q++) {
      const int p = src[q];
      dst[at[octant_of(P[p].Pos, g.c)]++] = p;
    }
    return;
  }
  const int nthreads = omp_get_max_threads();
  int *counts = (int *)alloca(sizeof(int) * 8 * (nthreads + 1));
  memset(counts, 0, sizeof(int) * 8 * (nthreads + 1));
#pragma omp parallel num_threads(nthreads)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const long lo = (long)n * t / nt, hi = (long)n * (t + 1) / nt;
    int *c = counts + 8 * (t + 1);
    for (long q = lo; q < hi; q++) c[octant_of(P[src[q]].Pos, g.c)]++;
#pragma omp barrier
#pragma omp single
    {
      // Start of each (octant, chunk) in dst: octants in order, chunks in order.
      int at = 0;
      for (int s = 0; s < 8; s++) {
        out[s] = 0;
        for (int u = 1; u <= nt; u++) {
          const int m = counts[8 * u + s];
          counts[8 * u + s] = at;
          at += m;
          out[s] += m;
        }
      }
    }
    for (long q = lo; q < hi; q++) {
      const int p = src[q];
      dst[c[octant_of(P[p].Pos, g.c)]++] = p;
    }
  }
}

struct build_state {
  top_region *regions;
  int nregions, capregions;
  int *list[2];
  build_cell *cells;
  int ncells;
  node_pool *pools;
  int npools;
  int *count, *first_depth;  // per particle: nodes it made, the shallowest's depth
  long *offs;                // per particle: nodes made before it
};

bool add_region(build_state *b, const top_region &r) {
  if (b->nregions == b->capregions) {
    const int cap = 2 * b->capregions + 64;
    top_region *n = (top_region *)MallocFunc(sizeof(top_region) * cap);
    if (!n) return false;
    if (b->nregions) memcpy(n, b->regions, sizeof(top_region) * b->nregions);
    free(b->regions);
    b->regions = n;
    b->capregions = cap;
  }
  b->regions[b->nregions++] = r;
  return true;
}

void state_free(build_state *b) {
  free(b->regions);
  free(b->list[0]);
  free(b->list[1]);
  free(b->cells);
  for (int t = 0; t < b->npools; t++) {
    free(b->pools[t].nodes);
    free(b->pools[t].keys);
  }
  free(b->pools);
  free(b->count);
  free(b->first_depth);
  free(b->offs);
}

inline bool splittable(const top_region &r, int most) {
  return r.count > most && r.len != 0 && !below_softening(r.len) && r.depth < MAX_TREE_DEPTH - 1;
}

// Region `at` split by octant (its particles into the other list); its
// octants become regions, those still too full split in tasks of their own.
// Regions are added under a lock (their array may move), so their numbers
// follow the tasks' timing; nothing depends on them but which regions are
// whose children. False (in *failed) without memory.
void split_region(build_state *b, int at, int most, bool team, bool *failed) {
  top_region r;
#pragma omp critical(top_regions)
  r = b->regions[at];
  int counts[8];
  split_particles(b->list[r.buf] + r.first, b->list[1 - r.buf] + r.first, r.count, r.g, counts, team);
  int first = r.first;
  for (int s = 0; s < 8; s++) {
    if (counts[s] == 0) continue;
    top_region ch;
    ch.g = child_cell(r.g, s);
    ch.depth = r.depth + 1;
    ch.len = r.len * 0.5f;
    ch.first = first;
    ch.count = counts[s];
    ch.buf = 1 - r.buf;
    ch.p0 = b->list[ch.buf][first];
    ch.p1 = ch.count > 1 ? b->list[ch.buf][first + 1] : -1;
    for (int u = 0; u < 8; u++) ch.child[u] = -1;
    ch.split = splittable(ch, most);
    ch.cellno = -1;
    first += counts[s];
    int id = -1;
#pragma omp critical(top_regions)
    {
      if (add_region(b, ch)) {
        id = b->nregions - 1;
        b->regions[at].child[s] = id;
      }
    }
    if (id < 0) {
#pragma omp atomic write
      *failed = true;
      return;
    }
    if (ch.split) {
#pragma omp task firstprivate(id)
      split_region(b, id, most, false, failed);
    }
  }
}

// The top levels: regions split until their cubes hold at most `most`
// particles (or may not be split): the root by the team, the rest one
// region a task. False without memory.
bool split_top(build_state *b, const cell &root, int most) {
  const int n = NumPart;
  top_region r0;
  r0.g = root;
  r0.depth = 0;
  r0.len = Nodes[NumPart].len;
  r0.first = 0;
  r0.count = n;
  r0.buf = 0;
  r0.p0 = r0.p1 = -1;
  r0.split = true;
  r0.cellno = -1;
  for (int s = 0; s < 8; s++) r0.child[s] = -1;
  if (!add_region(b, r0)) return false;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; i++) {
    b->list[0][i] = i;
    b->count[i] = 0;
    b->first_depth[i] = INT_MAX;
  }
  bool failed = false;
  // The root's split opens the team's region of its own; the tasks below
  // share one.
  int counts[8];
  split_particles(b->list[0], b->list[1], n, root, counts, true);
  b->nregions = 0;
  if (!add_region(b, r0)) return false;
  int first = 0;
  int pending[8], np = 0;
  for (int s = 0; s < 8; s++) {
    if (counts[s] == 0) continue;
    top_region ch;
    ch.g = child_cell(root, s);
    ch.depth = 1;
    ch.len = r0.len * 0.5f;
    ch.first = first;
    ch.count = counts[s];
    ch.buf = 1;
    ch.p0 = b->list[1][first];
    ch.p1 = ch.count > 1 ? b->list[1][first + 1] : -1;
    for (int u = 0; u < 8; u++) ch.child[u] = -1;
    ch.split = splittable(ch, most);
    ch.cellno = -1;
    first += counts[s];
    if (!add_region(b, ch)) return false;
    b->regions[0].child[s] = b->nregions - 1;
    if (ch.split) pending[np++] = b->nregions - 1;
  }
#pragma omp parallel
#pragma omp single
  for (int j = 0; j < np; j++) {
    const int id = pending[j];
#pragma omp task firstprivate(id)
    split_region(b, id, most, false, &failed);
  }
  return !failed;
}

// A cell's particles, in index order (cells are never split further).
inline const int *particles_of(const build_state *b, const top_region &r) { return b->list[r.buf] + r.first; }

// Builds cell c in its thread's pool; false without memory.
bool build_cell_nodes(build_state *b, build_cell *c, node_pool *pool) {
  const top_region &r = b->regions[c->region];
  const int *L = particles_of(b, r);
  c->pool = (int)(pool - b->pools);
  c->base = pool->size;
  // A cell built again forgets what its first build counted.
  for (int j = 0; j < r.count; j++) {
    b->count[L[j]] = 0;
    b->first_depth[L[j]] = INT_MAX;
  }
  cell_store st{pool, pool->size, 0, c->values, false, b->count, b->first_depth};
  // The cell's node, made when its second particle arrives: the first goes
  // to its octant (or a random one, as in tree_insert_at).
  const int q = st.fresh();
  if (q < 0) return false;
  NODE &nd = st.node(q);
  nd.len = r.len;
  for (int j = 0; j < 3; j++) nd.center[j] = (float)r.g.c[j];
  for (int s = 0; s < 8; s++) nd.u.suns[s] = -1;
  const int th = L[0], i2 = L[1];
  int s = octant_of(P[th].Pos, r.g.c);
  if (inseparable(P[i2].Pos, P[th].Pos, r.g) && below_softening(nd.len)) {
    s = (int)(8.0 * st.random(i2, r.depth));
    if (s > 7) s = 7;
  }
  nd.u.suns[s] = th;
  slot_start(th);
  st.made(i2, r.depth);
  for (int j = 1; j < r.count; j++)
    if (tree_insert_at(L[j], q, r.g, r.depth, st) != INSERTED) return false;
  c->count = pool->size - c->base;
  c->draws = st.draws;
  return true;
}

// Builds every cell in parallel (those with `only_drawing` set: the cells
// that drew); false without memory.
bool build_cells(build_state *b, bool only_drawing) {
  bool ok = true;
#pragma omp parallel num_threads(b->npools)
  {
    node_pool *pool = &b->pools[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
    for (int c = 0; c < b->ncells; c++) {
      build_cell *bc = &b->cells[c];
      if (only_drawing && bc->draws == 0) continue;
      bool mine;
#pragma omp atomic read
      mine = ok;
      if (!mine) continue;
      if (!build_cell_nodes(b, bc, pool)) {
#pragma omp atomic write
        ok = false;
      }
    }
  }
  return ok;
}

// The random octants of the cells that drew, in the order the one-thread
// build draws them (by the particle that makes the node, then depth), from
// drand48, for the cells to be built again with them. False without memory.
bool draw_in_order(build_state *b, double **values) {
  long total = 0;
  for (int c = 0; c < b->ncells; c++) total += b->cells[c].draws;
  *values = nullptr;
  if (total == 0) return true;
  struct draw {
    node_key key;
    long slot;  // where its value goes
  };
  draw *d = (draw *)MallocFunc(sizeof(draw) * total);
  double *v = (double *)MallocFunc(sizeof(double) * total);
  if (!d || !v) {
    free(d);
    free(v);
    return false;
  }
  long at = 0;
  for (int c = 0; c < b->ncells; c++) {
    build_cell &bc = b->cells[c];
    if (!bc.draws) continue;
    bc.values = v + at;
    const node_key *k = b->pools[bc.pool].keys + bc.base;
    for (long j = 0; j < bc.count; j++)
      if (k[j].drew) {
        d[at] = {k[j], at};
        at++;
      }
  }
  std::sort(d, d + total, [](const draw &x, const draw &y) {
    return x.key.creator != y.key.creator ? x.key.creator < y.key.creator : x.key.depth < y.key.depth;
  });
  for (long j = 0; j < total; j++) v[d[j].slot] = drand48();
  free(d);
  *values = v;
  return true;
}

int node_number(const build_state *b, const node_key &k) {
  return (int)(NumPart + 1 + b->offs[k.creator] + (k.depth - b->first_depth[k.creator]));
}

// The particle that makes node number `made` (0 the first made after the
// root), by the prefix sums.
int maker_of(const build_state *b, long made) {
  long lo = 0, hi = NumPart - 1;  // last particle with offs <= made and a node
  while (lo < hi) {
    const long mid = (lo + hi + 1) / 2;
    if (b->offs[mid] <= made)
      lo = mid;
    else
      hi = mid - 1;
  }
  while (lo > 0 && b->count[lo] == 0) lo--;
  return (int)lo;
}

// Particles per cell where the test switch does not set it: enough cells
// for every thread to take several.
int cell_size(int nthreads) {
  if (TreeBuildCell > 0) return TreeBuildCell;
  return std::max(2048, NumPart / (nthreads * 32));
}

struct cells_done {
  const build_state *b;
  const int *roots;  // the cells' root numbers, ascending
  const int *which;  // the cell of each
  bool has(int p) const { return std::binary_search(roots, roots + b->ncells, p); }
  int last(int p) const {
    const long at = std::lower_bound(roots, roots + b->ncells, p) - roots;
    return b->cells[which[at]].walk_last;
  }
};

}  // namespace

int tree_build_parallel(void) {
  const int nthreads = omp_get_max_threads();
  if (nthreads < 2 || NumPart < 2 || (NumPart < 65536 && TreeBuildCell <= 0)) return -1;
  Nodes = Nodes_base - NumPart;
  const cell root = tree_root_setup();
  const NODE &rootnode = Nodes[NumPart];
  if (rootnode.len == 0 || below_softening(rootnode.len)) return -1;

  build_state b;
  memset(&b, 0, sizeof b);
  const size_t n = (size_t)NumPart;
  b.list[0] = (int *)MallocFunc(sizeof(int) * n);
  b.list[1] = (int *)MallocFunc(sizeof(int) * n);
  b.count = (int *)MallocFunc(sizeof(int) * n);
  b.first_depth = (int *)MallocFunc(sizeof(int) * n);
  b.offs = (long *)MallocFunc(sizeof(long) * n);
  b.pools = (node_pool *)MallocFunc(sizeof(node_pool) * nthreads);
  bool ok = b.list[0] && b.list[1] && b.count && b.first_depth && b.offs && b.pools;
  if (b.pools) {
    memset(b.pools, 0, sizeof(node_pool) * nthreads);
    b.npools = nthreads;
  }
  ok = ok && split_top(&b, root, cell_size(nthreads));

  // Cells, and the particles alone in a top octant.
  if (ok) {
    int ncells = 0;
    for (int r = 0; r < b.nregions; r++) ncells += !b.regions[r].split && b.regions[r].count >= 2;
    b.cells = (build_cell *)MallocFunc(sizeof(build_cell) * (ncells + 1));
    ok = b.cells != nullptr;
    for (int r = 0; ok && r < b.nregions; r++) {
      top_region &reg = b.regions[r];
      if (reg.split || reg.count < 2) continue;
      reg.cellno = b.ncells;
      build_cell &c = b.cells[b.ncells++];
      memset(&c, 0, sizeof c);
      c.region = r;
    }
  }
  double *values = nullptr;
  ok = ok && build_cells(&b, false) && draw_in_order(&b, &values) && (values == nullptr || build_cells(&b, true));
  if (!ok) {
    free(values);
    state_free(&b);
    return -1;
  }

  // Nodes made by each particle: the cells' (counted as they were built),
  // and the top's, by the second particle of each split region below the
  // root; then, by a prefix sum, the nodes made before each particle.
  for (int r = 1; r < b.nregions; r++) {
    const top_region &reg = b.regions[r];
    if (!reg.split) continue;
    b.count[reg.p1]++;
    b.first_depth[reg.p1] = std::min(b.first_depth[reg.p1], reg.depth);
  }
  long made = 0;
  {
    const int nchunks = nthreads * 4;
    long *part = (long *)alloca(sizeof(long) * (nchunks + 1));
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < nchunks; c++) {
      const long lo = (long)NumPart * c / nchunks, hi = (long)NumPart * (c + 1) / nchunks;
      long sum = 0;
      for (long i = lo; i < hi; i++) sum += b.count[i];
      part[c + 1] = sum;
    }
    part[0] = 0;
    for (int c = 0; c < nchunks; c++) part[c + 1] += part[c];
#pragma omp parallel for schedule(static, 1)
    for (int c = 0; c < nchunks; c++) {
      const long lo = (long)NumPart * c / nchunks, hi = (long)NumPart * (c + 1) / nchunks;
      long at = part[c];
      for (long i = lo; i < hi; i++) {
        b.offs[i] = at;
        at += b.count[i];
      }
    }
    made = part[nchunks];
  }

  // The budget, as the one-thread build meets it: the attempt with budget M
  // stops when its node count (root included) reaches M, at the node made
  // with number max(M - 1, 1).
  const NODE rootrec = Nodes[NumPart];
  while (made >= 1 && 1 + made >= (long)MaxNodes) tree_budget_exhausted(maker_of(&b, std::max(MaxNodes - 1, 1) - 1));
  Nodes = Nodes_base - NumPart;
  Nodes[NumPart] = rootrec;

  // The nodes at their numbers: the top's, then the cells', links renumbered.
  for (int r = 0; r < b.nregions; r++) {
    const top_region &reg = b.regions[r];
    if (!reg.split) continue;
    const int no = r == 0 ? NumPart : node_number(&b, {reg.p1, (short)reg.depth, 0});
    NODE &nd = Nodes[no];
    if (r) {
      nd.len = reg.len;
      for (int j = 0; j < 3; j++) nd.center[j] = (float)reg.g.c[j];
    }
    for (int s = 0; s < 8; s++) {
      const int c = reg.child[s];
      int link = -1;
      if (c >= 0) {
        const top_region &ch = b.regions[c];
        if (ch.count == 1) {
          link = ch.p0;
          slot_start(ch.p0);
        } else {
          link = node_number(&b, {ch.p1, (short)ch.depth, 0});
        }
      }
      nd.u.suns[s] = link;
    }
  }
#pragma omp parallel for schedule(dynamic, 1)
  for (int c = 0; c < b.ncells; c++) {
    build_cell &bc = b.cells[c];
    const node_pool &pool = b.pools[bc.pool];
    for (long j = 0; j < bc.count; j++) {
      const NODE &src = pool.nodes[bc.base + j];
      NODE &dst = Nodes[node_number(&b, pool.keys[bc.base + j])];
      dst = src;
      for (int s = 0; s < 8; s++) {
        const int e = src.u.suns[s];
        if (e >= NumPart) dst.u.suns[s] = node_number(&b, pool.keys[bc.base + (e - NumPart - 1)]);
      }
    }
    bc.walk_first = node_number(&b, pool.keys[bc.base]);
  }

  // Where each cell's particles start in walk order: the top's slots in
  // walk order, a lone particle one place, a cell its particles.
  {
    // The element in region r's slot s (-1 if none).
    auto element = [&](int c) {
      if (c < 0) return -1;
      const top_region &ch = b.regions[c];
      return ch.count == 1 ? ch.p0 : ch.split && c == 0 ? NumPart : node_number(&b, {ch.p1, (short)ch.depth, 0});
    };
    struct at_slot {
      int r, s, sib, no;
    } st[MAX_TREE_DEPTH + 2];
    int at = 0, top = 0;
    st[0] = {0, 0, -1, NumPart};
    while (top >= 0) {
      at_slot &a = st[top];
      if (a.s == 8) {
        top--;
        continue;
      }
      const top_region &reg = b.regions[a.r];
      const int c = reg.child[a.s++];
      if (c < 0) continue;
      int nextsib = a.sib;
      for (int u = a.s; u < 8; u++)
        if (reg.child[u] >= 0) {
          nextsib = element(reg.child[u]);
          break;
        }
      const top_region &ch = b.regions[c];
      if (ch.split) {
        st[top + 1] = {c, 0, nextsib, element(c)};
        top++;
      } else if (ch.count == 1) {
        at++;
      } else {
        build_cell &bc = b.cells[ch.cellno];
        bc.offset = at;
        bc.sib = nextsib;
        bc.father = a.no;
        at += ch.count;
      }
    }
  }

  tree_index_start();
  const size_t framebytes = sizeof(thread_frame) * (MAX_TREE_DEPTH + 2);
  ok = true;
#pragma omp parallel num_threads(nthreads)
  {
    thread_frame *frames = (thread_frame *)MallocFunc(framebytes);
    if (!frames) {
#pragma omp atomic write
      ok = false;
    }
#pragma omp for schedule(dynamic, 1)
    for (int c = 0; c < b.ncells; c++) {
      if (!frames) continue;
      build_cell &bc = b.cells[c];
      walk_cursor cur{-1, Index.idx + bc.offset, 0};
      thread_subtree(bc.walk_first, bc.sib, bc.father, cur, frames, none_done());
      bc.walk_last = cur.last;
    }
    free(frames);
  }
  if (!ok) {
    printf("failed to allocate memory for the tree walk\n");
    fflush(stdout);
    exit(VTX_EXIT_ALLOC_TREE);
  }
  int *roots = (int *)allocate_or_exit(sizeof(int) * (b.ncells + 1) * 2, VTX_EXIT_ALLOC_TREE,
                                       "failed to allocate memory for the tree walk\n");
  int *which = roots + b.ncells + 1;
  for (int c = 0; c < b.ncells; c++) which[c] = c;
  std::sort(which, which + b.ncells, [&](int x, int y) { return b.cells[x].walk_first < b.cells[y].walk_first; });
  for (int c = 0; c < b.ncells; c++) roots[c] = b.cells[which[c]].walk_first;
  thread_frame *frames = (thread_frame *)allocate_or_exit(framebytes, VTX_EXIT_ALLOC_TREE,
                                                          "failed to allocate memory for the tree walk\n");
  walk_cursor cur{-1, Index.idx, 0};
  thread_subtree(NumPart, -1, -1, cur, frames, cells_done{&b, roots, which});
  tree_walk_close(cur.last);
  Index.n = cur.n;
  free(frames);
  free(roots);
  free(values);
  state_free(&b);
  return (int)(1 + made);
}

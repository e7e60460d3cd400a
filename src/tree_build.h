// The octree's build steps shared by the one-thread build (tree.cpp) and the
// parallel one (tree_build_parallel.cpp): insertion and threading here, the
// root, the store's growth and the index's start in tree_build.cpp.
#ifndef VANTORIX_TREE_BUILD_H
#define VANTORIX_TREE_BUILD_H

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "allvars.h"

// A node's cube while the tree is built: centre and half side in double.
// Children's centres are formed from the parent's double centre, so they
// stay the exact dyadic points of the root's cube as deep as two distinct
// floats can need (a float centre would lose offsets small against the
// coordinates, and particles would drift out of their nodes).
struct cell {
  double c[3];
  double h;
};

// Chains deeper than this cannot separate two distinct floats (those are
// separated within about 280 levels of any root cube); only particles that
// no cube can tell apart get there, and they share a slot instead.
constexpr int MAX_TREE_DEPTH = 400;

inline int octant_of(const float *pos, const double *c) {
  int sub = 0;
  if ((double)pos[0] > c[0]) sub += 1;
  if ((double)pos[1] > c[1]) sub += 2;
  if ((double)pos[2] > c[2]) sub += 4;
  return sub;
}

inline cell child_cell(const cell &g, int sub) {
  cell k;
  k.h = 0.5 * g.h;
  for (int j = 0; j < 3; j++) k.c[j] = g.c[j] + ((sub & (1 << j)) ? k.h : -k.h);
  return k;
}

// Whether no split of cube g can ever put a and b into different octants:
// equal coordinates on every axis, where a NaN (always the lower half)
// equals another NaN or a coordinate on the cube's lower face.
inline bool inseparable(const float *a, const float *b, const cell &g) {
  for (int j = 0; j < 3; j++) {
    const float x = a[j], y = b[j];
    if (x == y) continue;
    const bool nx = x != x, ny = y != y;
    if (nx && ny) continue;
    if ((nx || ny) && (double)(nx ? y : x) <= g.c[j] - g.h) continue;
    return false;
  }
  return true;
}

inline bool below_softening(float len) { return 0.001 * (double)Softening > (double)len; }

// Particles that share a slot: a list through Nextnode, its head in the
// slot and the head's Father naming the tail (both are overwritten when the
// tree is threaded).
inline void slot_start(int i) {
  Nextnode[i] = -1;
  Father[i] = i;
}

inline void slot_append(int head, int i) {
  Nextnode[Father[head]] = i;
  Nextnode[i] = -1;
  Father[head] = i;
}

// Sets up the root (node NumPart): the particles' bounds, its centre and
// side as recorded, no children; returns its cube for the build.
cell tree_root_setup(void);

// The budget MaxNodes ran out while particle `stuck` was inserted: the
// message and a node store twice as large (or, at the end of the index
// space, the node-budget message and the end of the process).
void tree_budget_exhausted(int stuck);
// Releases the search index and allocates its walk-order particle list
// (Index.idx, NumPart entries), for the threading to fill.
void tree_index_start(void);
// Releases the search index (every array of Index) and empties it.
void tree_index_free(void);
// The tree built by the team: the same nodes, numbers, links and random
// draws as the one-thread build, budget messages included; the number of
// nodes, or -1, having printed and drawn nothing, where it does not apply
// (a single thread, few particles, a root that cannot be split) or its
// scratch cannot be had.
int tree_build_parallel(void);

enum insert_result { INSERTED, OUT_OF_BUDGET, OUT_OF_MEMORY };

// Inserts particle i below `node` (cube g, `depth` levels below the root).
// The store `st` gives node records by index (st.node), the index the next
// new node takes (st.fresh, -1 without memory), counts the node made by
// particle i at a depth (st.made, false when the budget ran out) and draws
// the random octants (st.random).
template <class Store>
insert_result tree_insert_at(int i, int node, cell g, int depth, Store &st) {
  const float *pi = P[i].Pos;
  for (;;) {
    const int sub = octant_of(pi, g.c);
    const int th = st.node(node).u.suns[sub];
    if (th < 0) {
      st.node(node).u.suns[sub] = i;
      slot_start(i);
      return INSERTED;
    }
    const cell k = child_cell(g, sub);
    if (th >= NumPart) {
      node = th;
      g = k;
      depth++;
      continue;
    }
    // Slot `sub` holds particle th (and those sharing its slot).
    const bool same = inseparable(pi, P[th].Pos, k);
    const float len = st.node(node).len;
    if (len == 0 || depth >= MAX_TREE_DEPTH || (same && below_softening(len))) {
      slot_append(th, i);
      return INSERTED;
    }
    const int id = st.fresh();
    if (id < 0) return OUT_OF_MEMORY;
    NODE &nfr = st.node(id);
    st.node(node).u.suns[sub] = id;
    nfr.len = len * 0.5f;
    for (int j = 0; j < 3; j++) nfr.center[j] = (float)k.c[j];
    for (int s = 0; s < 8; s++) nfr.u.suns[s] = -1;
    int s = octant_of(P[th].Pos, k.c);
    // Coincident particles below a thousandth of the softening: a random
    // octant for the one already there.
    if (same && below_softening(nfr.len)) {
      s = (int)(8.0 * st.random(i, depth + 1));
      if (s > 7) s = 7;
    }
    nfr.u.suns[s] = th;
    if (!st.made(i, depth + 1)) return OUT_OF_BUDGET;
    node = id;
    g = k;
    depth++;
  }
}

// The threading's cursor: the element placed last (-1 before the first),
// and where the particles go in walk order (idx[n++], when idx is set).
struct walk_cursor {
  int last;
  int *idx;
  int n;
};

// Threads the subtree at `no` (sib: what follows it in the walk; father: the
// node holding it) in walk order: a node, then its slots 0 to 7 each with
// its own subtree, the particles of one slot in the order they joined it;
// masses and mean positions on the way back up. `stack` holds
// MAX_TREE_DEPTH + 2 frames. Subtrees threaded already (`done.has(p)` true
// for their node p, whose walk ends with `done.last(p)` and whose particles
// number its mass) are linked in whole.
struct thread_frame {
  int no, sib, father, j;
  int suns[8];
  int mass;
  double s[3];
};
struct none_done {
  bool has(int) const { return false; }
  int last(int) const { return -1; }
};
template <class Done>
void thread_subtree(int no, int sib, int father, walk_cursor &cur, thread_frame *stack, const Done &done);

inline void place_in_walk(walk_cursor &cur, int no) {
  if (cur.last >= 0) {
    if (cur.last >= NumPart)
      Nodes[cur.last].u.d.nextnode = no;
    else
      Nextnode[cur.last] = no;
  }
  cur.last = no;
}

// Ends the walk after element `last`.
inline void tree_walk_close(int last) {
  if (last >= NumPart)
    Nodes[last].u.d.nextnode = -1;
  else if (last >= 0)
    Nextnode[last] = -1;
}

inline void frame_open(thread_frame *f, int no, int sib, int father, walk_cursor &cur) {
  f->no = no;
  f->sib = sib;
  f->father = father;
  f->j = 0;
  memcpy(f->suns, Nodes[no].u.suns, sizeof f->suns);
  place_in_walk(cur, no);
  f->mass = 0;
  f->s[0] = f->s[1] = f->s[2] = 0;
}

inline void frame_close(const thread_frame *f) {
  NODE *nd = &Nodes[f->no];
  for (int k = 0; k < 3; k++) {
    double v = f->mass ? f->s[k] / (double)f->mass : (double)nd->center[k];
    nd->u.d.s[k] = (float)v;
  }
  nd->u.d.mass = f->mass;
  nd->u.d.sibling = f->sib;
  nd->u.d.father = f->father;
}

inline void frame_add_node(thread_frame *f, int child) {
  const int m = Nodes[child].u.d.mass;
  f->mass += m;
  for (int k = 0; k < 3; k++) f->s[k] += (double)((float)m * Nodes[child].u.d.s[k]);
}

inline void thread_slot(int head, thread_frame *f, walk_cursor &cur) {
  for (int q = head; q >= 0;) {
    const int next = Nextnode[q];
    place_in_walk(cur, q);
    Father[q] = f->no;
    if (cur.idx) cur.idx[cur.n++] = q;
    f->mass += 1;
    for (int k = 0; k < 3; k++) f->s[k] += (double)P[q].Pos[k];
    q = next;
  }
}

template <class Done>
void thread_subtree(int no, int sib, int father, walk_cursor &cur, thread_frame *st, const Done &done) {
  int top = 0;
  frame_open(&st[0], no, sib, father, cur);
  while (top >= 0) {
    thread_frame *f = &st[top];
    while (f->j < 8 && f->suns[f->j] < 0) f->j++;
    if (f->j == 8) {
      frame_close(f);
      const int closed = f->no;
      if (--top < 0) break;
      frame_add_node(&st[top], closed);
      continue;
    }
    const int p = f->suns[f->j];
    int nextsib = f->sib;
    for (int jj = f->j + 1; jj < 8; jj++)
      if (f->suns[jj] >= 0) {
        nextsib = f->suns[jj];
        break;
      }
    f->j++;
    if (p < NumPart) {
      thread_slot(p, f, cur);
    } else if (done.has(p)) {
      place_in_walk(cur, p);
      cur.last = done.last(p);
      Nodes[p].u.d.sibling = nextsib;
      Nodes[p].u.d.father = f->no;
      if (cur.idx) cur.n += Nodes[p].u.d.mass;
      frame_add_node(f, p);
    } else {
      frame_open(&st[++top], p, nextsib, f->no, cur);
    }
  }
}

#endif

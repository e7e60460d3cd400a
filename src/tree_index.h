// The neighbour search's index over the threaded octree, and the arithmetic
// every form of the search shares (tree, tree_group, main).
#ifndef VANTORIX_TREE_INDEX_H
#define VANTORIX_TREE_INDEX_H

#include <cfloat>
#include <cmath>

#include <immintrin.h>

#include "allvars.h"

// Bounds of a set of positions: lo <= every coordinate <= hi, per axis; an
// empty set has lo = +inf, hi = -inf.
struct search_box {
  float lo[3], hi[3];
};

// Particles in the tree's walk order (a subtree is a contiguous run), their
// positions in three arrays, and bounds over leaves of INDEX_LEAF
// consecutive positions, gathered eight at a time into the nodes of an
// implicit tree: node j of level L >= 1 holds the bounds of its children,
// nodes 8 j to 8 j + 7 of level L - 1 (level 0: the leaves). A particle with
// a coordinate that is not finite gets NaN on every axis: no distance to it
// is ever counted, and it is in no bounds.
constexpr int INDEX_LEAF = 8;
constexpr int INDEX_MAX_LEVELS = 12;  // 8^11 leaves hold any int count
struct index_node {
  float lo[3][8], hi[3][8];  // the children's bounds, axis by axis
};
struct search_index {
  int n;             // positions (NumPart)
  int nfinite;       // positions with finite coordinates
  float *x, *y, *z;  // position at each walk position
  int *idx;          // particle index at each walk position
  int nleaf;         // (n + INDEX_LEAF - 1) / INDEX_LEAF
  int top;           // level of the root node (1 or more when there are leaves)
  int count[INDEX_MAX_LEVELS];           // nodes of each level (count[0] = nleaf)
  index_node *level[INDEX_MAX_LEVELS];   // the nodes of level L >= 1
  index_node *nodes;                     // the block holding them
  search_box all;                        // bounds of every particle
};
extern search_index Index;

// Whether bounds (lo, hi) lie farther than `reach` from bounds q along some
// axis, in single-precision differences (no particle inside can then be
// within reach of any point of q on that axis).
inline bool box_far(const float *lo, const float *hi, const search_box &q, float reach) {
  for (int j = 0; j < 3; j++)
    if (lo[j] - q.hi[j] > reach || hi[j] - q.lo[j] < -reach) return true;
  return false;
}

// The children of node j at level L within `reach` of q, as bits (the same
// tests as box_far, four children at a time).
inline int near_children(int L, int j, const search_box &q, float reach) {
  const index_node &nd = Index.level[L][j];
  const __m128 r = _mm_set1_ps(reach), nr = _mm_set1_ps(-reach);
  int near = 0;
  for (int h = 0; h < 8; h += 4) {
    __m128 far = _mm_setzero_ps();
    for (int a = 0; a < 3; a++) {
      far = _mm_or_ps(far, _mm_cmpgt_ps(_mm_sub_ps(_mm_loadu_ps(nd.lo[a] + h), _mm_set1_ps(q.hi[a])), r));
      far = _mm_or_ps(far, _mm_cmplt_ps(_mm_sub_ps(_mm_loadu_ps(nd.hi[a] + h), _mm_set1_ps(q.lo[a])), nr));
    }
    near |= (~_mm_movemask_ps(far) & 0xf) << h;
  }
  const int valid = Index.count[L - 1] - 8 * j;
  return valid >= 8 ? near : near & ((1 << valid) - 1);
}

// Calls leaf(l) for every leaf whose bounds lie within `*reach` of q, in
// walk order. The visitor may lower *reach as it goes (the leaves it drops
// then are those farther than the lower reach).
template <class F>
inline void index_visit(const search_box &q, const float *reach, F &&leaf) {
  if (Index.nleaf == 0 || box_far(Index.all.lo, Index.all.hi, q, *reach)) return;
  struct at {
    int L, j;
  } stack[8 * INDEX_MAX_LEVELS];
  int top = 0;
  stack[0] = {Index.top, 0};
  while (top >= 0) {
    const at a = stack[top--];
    int near = near_children(a.L, a.j, q, *reach);
    if (a.L == 1) {
      for (; near; near &= near - 1) leaf(8 * a.j + __builtin_ctz(near));
      continue;
    }
    for (int c = 7; c >= 0; c--)
      if (near & (1 << c)) stack[++top] = {a.L - 1, 8 * a.j + c};
  }
}

inline bool finite_point(const float *p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The squared search radius: the square in float, where it is a normal
// float (or 0 for a zero radius); a square that overflows (radii beyond about
// 1.8e19) or underflows (below about 1.1e-19) is formed in double, so that
// the test stays the sphere of that radius.
inline double search_h2(float hguess) {
  const float hh = hguess * hguess;
  if ((hh >= FLT_MIN && hh <= FLT_MAX) || hguess == 0) return (double)hh;
  return (double)hguess * (double)hguess;
}

// The length of a k-th smallest squared distance r2 (formed in double): the
// single-precision root of its float, where that float is normal (or r2 is
// 0); where the float overflows or underflows, the double's root rounded
// to float once.
inline float kth_length(double r2) {
  const float f = (float)r2;
  if ((f >= FLT_MIN && f <= FLT_MAX) || r2 == 0) return sqrtf(f);
  return (float)sqrt(r2);
}

// The next radius after a search that found too few, or false when the
// search must give up with Hmax. A radius that 1.26 cannot grow (0, or the
// smallest subnormal) would be searched again forever, so it gives up too.
inline bool grow_radius(float *hguess) {
  if (!(*hguess < Hmax)) return false;
  float g = (float)((double)*hguess * 1.26);
  if (g == *hguess) return false;
  *hguess = g;
  return true;
}

// The smallest float radius whose square, formed in double, is at least r2.
inline float radius_holding(double r2) {
  float r = (float)sqrt(r2);
  while ((double)r * (double)r < r2) r = nextafterf(r, INFINITY);
  return r;
}

#endif

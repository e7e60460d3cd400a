// The k-th neighbour distance of particles in groups: consecutive particles
// of the walk share one gathering of candidates, and each member's squared
// distances to them are formed several at a time in vector lanes.
//
// A group's candidates are every particle whose single-precision offset
// from the group's bounds is at most `rc` on each axis. Any other particle
// is farther than rc from every member along some axis, so its squared
// distance exceeds rc^2 (formed in double); hence when at least k
// candidates lie within rc^2 of a member, the k-th smallest of its
// candidates' squared distances is its exact k-th smallest over all
// particles. Members for which that fails are searched alone with a radius
// that holds their k nearest.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "tree_index.h"

// Walk positions per group, and groups a thread takes at a time (the radius
// of one group is the guess for the next).
static const int GROUP_SPAN = 32;
static const int GROUPS_PER_TASK = 64;
// Members that share one selection of the group's leaves.
static const int SUBGROUP = 8;

long long SearchDistanceCount;

// ---------------------------------------------------------------------------
// Gathered leaves

// One thread's gathered leaves: their bounds (eight to a block, the last
// block padded with empty bounds) and their particles' positions, eight to
// a leaf (a short leaf padded with NaN, which no comparison passes), and
// the squared distances kept for one member.
struct group_scratch {
  float *lo[3], *hi[3];  // bounds of leaf l at [l]
  float *p[3];           // positions of leaf l at [8 l, 8 l + 8)
  double *r2;    // room for 8 cap values, then a list of cap + 8 leaf numbers
  double *mid;   // room for 8 cap values
  unsigned char *mask;  // per block of eight leaves: those near the members at hand
  int *blocks;          // the blocks with any such leaf
  int cap;       // leaves the arrays hold, a multiple of 8
  double *heap;  // k doubles, for members searched by the heap
  bool short_of_memory;
  long long formed;  // squared distances formed
};

static void scratch_free(group_scratch *s) {
  for (int j = 0; j < 3; j++) {
    free(s->lo[j]);
    free(s->hi[j]);
    free(s->p[j]);
  }
  free(s->r2);
  free(s->mid);
  free(s->mask);
  free(s->blocks);
  free(s->heap);
  memset(s, 0, sizeof *s);
}

// Room for `need` leaves; false when it cannot be had.
static bool scratch_reserve(group_scratch *s, long need) {
  need = (need + 7) / 8 * 8;
  if (need <= s->cap) return true;
  long cap = std::max(need, 2L * s->cap);
  if (cap > INT_MAX / (8 * INDEX_LEAF)) cap = need;
  if (cap > INT_MAX / (8 * INDEX_LEAF)) return false;
  group_scratch t;
  memset(&t, 0, sizeof t);
  bool ok = true;
  for (int j = 0; j < 3; j++) {
    t.lo[j] = (float *)MallocFunc(sizeof(float) * cap);
    t.hi[j] = (float *)MallocFunc(sizeof(float) * cap);
    t.p[j] = (float *)MallocFunc(sizeof(float) * cap * INDEX_LEAF);
    ok = ok && t.lo[j] && t.hi[j] && t.p[j];
  }
  t.r2 = (double *)MallocFunc(sizeof(double) * (cap * INDEX_LEAF + cap / 2 + 8));
  t.mid = (double *)MallocFunc(sizeof(double) * cap * INDEX_LEAF);
  t.mask = (unsigned char *)MallocFunc(cap / 8);
  t.blocks = (int *)MallocFunc(sizeof(int) * (cap / 8));
  if (!ok || !t.r2 || !t.mid || !t.mask || !t.blocks) {
    scratch_free(&t);
    return false;
  }
  for (int j = 0; j < 3 && s->cap; j++) {
    memcpy(t.lo[j], s->lo[j], sizeof(float) * s->cap);
    memcpy(t.hi[j], s->hi[j], sizeof(float) * s->cap);
    memcpy(t.p[j], s->p[j], sizeof(float) * s->cap * INDEX_LEAF);
  }
  t.heap = s->heap;
  t.short_of_memory = s->short_of_memory;
  t.formed = s->formed;
  s->heap = nullptr;
  scratch_free(s);
  t.cap = (int)cap;
  *s = t;
  return true;
}

// The leaves whose bounds lie within rc of bounds q on every axis
// (single-precision offsets), in walk order; their count, or -1 when the
// scratch cannot hold them.
static int gather(const search_box &q, float rc, group_scratch *s) {
  int nl = 0;
  bool full = false;
  index_visit(q, &rc, [&](int leaf) {
    if (full || (nl + 8 > s->cap && !scratch_reserve(s, (long)nl + 8))) {
      full = true;
      return;
    }
    const index_node &up = Index.level[1][leaf / 8];
    const int c = leaf % 8, w0 = leaf * INDEX_LEAF, nw = std::min(INDEX_LEAF, Index.n - w0);
    const float *src[3] = {Index.x + w0, Index.y + w0, Index.z + w0};
    for (int j = 0; j < 3; j++) {
      s->lo[j][nl] = up.lo[j][c];
      s->hi[j][nl] = up.hi[j][c];
      float *dst = s->p[j] + (size_t)nl * INDEX_LEAF;
      if (nw == INDEX_LEAF)
        memcpy(dst, src[j], sizeof(float) * INDEX_LEAF);
      else
        for (int w = 0; w < INDEX_LEAF; w++) dst[w] = w < nw ? src[j][w] : NAN;
    }
    nl++;
  });
  if (full) return -1;
  for (int pad = nl; pad < (nl + 7) / 8 * 8; pad++)
    for (int j = 0; j < 3; j++) {
      s->lo[j][pad] = INFINITY;
      s->hi[j][pad] = -INFINITY;
      for (int w = 0; w < INDEX_LEAF; w++) s->p[j][(size_t)pad * INDEX_LEAF + w] = NAN;
    }
  return nl;
}

// Marks the gathered leaves (nl of them) within rc of bounds q on every
// axis and lists the blocks of eight that hold any; their count.
static int near_blocks(group_scratch *s, int nl, const search_box &q, float rc) {
  const __m128 r = _mm_set1_ps(rc), nr = _mm_set1_ps(-rc);
  int nb = 0;
  for (int b = 0; b < (nl + 7) / 8; b++) {
    int mask = 0;
    for (int h = 0; h < 8; h += 4) {
      const int l = 8 * b + h;
      __m128 far = _mm_setzero_ps();
      for (int a = 0; a < 3; a++) {
        far = _mm_or_ps(far, _mm_cmpgt_ps(_mm_sub_ps(_mm_loadu_ps(s->lo[a] + l), _mm_set1_ps(q.hi[a])), r));
        far = _mm_or_ps(far, _mm_cmplt_ps(_mm_sub_ps(_mm_loadu_ps(s->hi[a] + l), _mm_set1_ps(q.lo[a])), nr));
      }
      mask |= (~_mm_movemask_ps(far) & 0xf) << h;
    }
    s->mask[b] = (unsigned char)mask;
    s->blocks[nb] = b;
    nb += mask != 0;
  }
  return nb;
}

// ---------------------------------------------------------------------------
// Squared distances from one member to the gathered particles, those at
// most t kept in gathered order, the plain way and in vector lanes. Every
// lane forms a pair's distance with the operations and order of the plain
// loop: three single-precision differences, widened, squared and summed in
// double as (dx^2 + dy^2) + dz^2. A leaf is skipped when the same sum over
// its bounds' gaps to the member exceeds t: each particle inside is at
// least that gap away on each axis (rounding keeps the order), so its own
// sum is at least as large and none could be kept.

static_assert(INDEX_LEAF == 8, "the vector forms take a leaf as eight lanes");

static inline double leaf_gap2(const group_scratch *s, int l, const float *m) {
  double g2[3];
  for (int j = 0; j < 3; j++) {
    const float below = s->lo[j][l] - m[j], above = m[j] - s->hi[j][l];
    const float gap = std::max(std::max(below, above), 0.0f);
    g2[j] = (double)gap * (double)gap;
  }
  return g2[0] + g2[1] + g2[2];
}

static int r2_plain(group_scratch *s, int nb, const float *m, double t, double *out) {
  int n = 0;
  for (int b = 0; b < nb; b++)
  for (int l = 8 * s->blocks[b]; l < 8 * s->blocks[b] + 8; l++) {
    if (!((s->mask[s->blocks[b]] >> (l % 8)) & 1) || !(leaf_gap2(s, l, m) <= t)) continue;
    s->formed += 8;
    const float *px = s->p[0] + 8 * l, *py = s->p[1] + 8 * l, *pz = s->p[2] + 8 * l;
    for (int q = 0; q < 8; q++) {
      const double dx = (double)(px[q] - m[0]), dy = (double)(py[q] - m[1]), dz = (double)(pz[q] - m[2]);
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (r2 <= t) out[n++] = r2;
    }
  }
  return n;
}

static int r2_sse2(group_scratch *s, int nb, const float *m, double t, double *out) {
  const __m128 mx = _mm_set1_ps(m[0]), my = _mm_set1_ps(m[1]), mz = _mm_set1_ps(m[2]);
  const __m128d vt = _mm_set1_pd(t);
  int n = 0;
  for (int b = 0; b < nb; b++)
  for (int l = 8 * s->blocks[b]; l < 8 * s->blocks[b] + 8; l++) {
    if (!((s->mask[s->blocks[b]] >> (l % 8)) & 1) || !(leaf_gap2(s, l, m) <= t)) continue;
    s->formed += 8;
    for (int q = 8 * l; q < 8 * l + 8; q += 4) {
      const __m128 dx = _mm_sub_ps(_mm_loadu_ps(s->p[0] + q), mx), dy = _mm_sub_ps(_mm_loadu_ps(s->p[1] + q), my),
                   dz = _mm_sub_ps(_mm_loadu_ps(s->p[2] + q), mz);
      for (int half = 0; half < 2; half++) {
        const __m128 sx = half ? _mm_movehl_ps(dx, dx) : dx, sy = half ? _mm_movehl_ps(dy, dy) : dy,
                     sz = half ? _mm_movehl_ps(dz, dz) : dz;
        const __m128d x = _mm_cvtps_pd(sx), y = _mm_cvtps_pd(sy), z = _mm_cvtps_pd(sz);
        const __m128d r2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)), _mm_mul_pd(z, z));
        const int keep = _mm_movemask_pd(_mm_cmple_pd(r2, vt));
        _mm_storel_pd(out + n, r2);
        n += keep & 1;
        _mm_storeh_pd(out + n, r2);
        n += keep >> 1;
      }
    }
  }
  return n;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Lanes to pack to the front, by mask: for four doubles (their 32-bit
// halves) and for eight 32-bit values.
struct compress_tables {
  int pairs[16][8];
  int singles[256][8];
};
static constexpr compress_tables make_compress_tables() {
  compress_tables t{};
  for (int mask = 0; mask < 16; mask++) {
    int k = 0;
    for (int l = 0; l < 4; l++)
      if (mask & (1 << l)) {
        t.pairs[mask][k++] = 2 * l;
        t.pairs[mask][k++] = 2 * l + 1;
      }
  }
  for (int mask = 0; mask < 256; mask++) {
    int k = 0;
    for (int l = 0; l < 8; l++)
      if (mask & (1 << l)) t.singles[mask][k++] = l;
  }
  return t;
}
static constexpr compress_tables COMPRESS = make_compress_tables();

// Leaves l to l + 7 whose gap sum is at most t, as bits.
__attribute__((target("avx2"))) static inline int near_leaves_avx2(const group_scratch *s, int l, __m256 mx,
                                                                   __m256 my, __m256 mz, __m256d vt) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 gx = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s->lo[0] + l), mx),
                                                _mm256_sub_ps(mx, _mm256_loadu_ps(s->hi[0] + l))),
                                  zero);
  const __m256 gy = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s->lo[1] + l), my),
                                                _mm256_sub_ps(my, _mm256_loadu_ps(s->hi[1] + l))),
                                  zero);
  const __m256 gz = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s->lo[2] + l), mz),
                                                _mm256_sub_ps(mz, _mm256_loadu_ps(s->hi[2] + l))),
                                  zero);
  int near = 0;
  for (int half = 0; half < 2; half++) {
    const __m256d x = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(gx, 1) : _mm256_castps256_ps128(gx));
    const __m256d y = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(gy, 1) : _mm256_castps256_ps128(gy));
    const __m256d z = _mm256_cvtps_pd(half ? _mm256_extractf128_ps(gz, 1) : _mm256_castps256_ps128(gz));
    const __m256d g2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), _mm256_mul_pd(z, z));
    near |= _mm256_movemask_pd(_mm256_cmp_pd(g2, vt, _CMP_LE_OQ)) << (4 * half);
  }
  return near;
}

// The near leaves' numbers, packed into list (room for 8 nb + 8); their count.
__attribute__((target("avx2,popcnt"))) static int near_list_avx2(const group_scratch *s, int nb, const float *m,
                                                                 double t, int *list) {
  const __m256 mx = _mm256_set1_ps(m[0]), my = _mm256_set1_ps(m[1]), mz = _mm256_set1_ps(m[2]);
  const __m256d vt = _mm256_set1_pd(t);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int nn = 0;
  for (int b = 0; b < nb; b++) {
    const int lb = 8 * s->blocks[b];
    const int near = near_leaves_avx2(s, lb, mx, my, mz, vt) & s->mask[s->blocks[b]];
    const __m256i order = _mm256_loadu_si256((const __m256i *)COMPRESS.singles[near]);
    const __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(lb), _mm256_permutevar8x32_epi32(lanes, order));
    _mm256_storeu_si256((__m256i *)(list + nn), ids);
    nn += __builtin_popcount(near);
  }
  return nn;
}

__attribute__((target("avx2,popcnt"))) static int r2_avx2(group_scratch *s, int nb, const float *m,
                                                          double t, double *out) {
  int *list = (int *)(out + (size_t)s->cap * INDEX_LEAF);  // the tail of out's room
  const int nn = near_list_avx2(s, nb, m, t, list);
  s->formed += 8 * nn;
  const __m256 mx = _mm256_set1_ps(m[0]), my = _mm256_set1_ps(m[1]), mz = _mm256_set1_ps(m[2]);
  const __m256d vt = _mm256_set1_pd(t);
  int n = 0;
  for (int i = 0; i < nn; i++) {
    const int q = 8 * list[i];
    const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(s->p[0] + q), mx),
                 dy = _mm256_sub_ps(_mm256_loadu_ps(s->p[1] + q), my),
                 dz = _mm256_sub_ps(_mm256_loadu_ps(s->p[2] + q), mz);
    for (int half = 0; half < 2; half++) {
      const __m128 sx = half ? _mm256_extractf128_ps(dx, 1) : _mm256_castps256_ps128(dx);
      const __m128 sy = half ? _mm256_extractf128_ps(dy, 1) : _mm256_castps256_ps128(dy);
      const __m128 sz = half ? _mm256_extractf128_ps(dz, 1) : _mm256_castps256_ps128(dz);
      const __m256d x = _mm256_cvtps_pd(sx), y = _mm256_cvtps_pd(sy), z = _mm256_cvtps_pd(sz);
      const __m256d r2 =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y)), _mm256_mul_pd(z, z));
      const int keep = _mm256_movemask_pd(_mm256_cmp_pd(r2, vt, _CMP_LE_OQ));
      const __m256i order = _mm256_loadu_si256((const __m256i *)COMPRESS.pairs[keep]);
      _mm256_storeu_pd(out + n, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(r2), order)));
      n += __builtin_popcount(keep);
    }
  }
  return n;
}

__attribute__((target("avx512f,avx512vl,popcnt"))) static int r2_avx512(group_scratch *s, int nb,
                                                                        const float *m, double t, double *out) {
  int *list = (int *)(out + (size_t)s->cap * INDEX_LEAF);
  const int nn = near_list_avx2(s, nb, m, t, list);
  s->formed += 8 * nn;
  const __m256 mx = _mm256_set1_ps(m[0]), my = _mm256_set1_ps(m[1]), mz = _mm256_set1_ps(m[2]);
  const __m512d vt = _mm512_set1_pd(t);
  int n = 0;
  for (int i = 0; i < nn; i++) {
    const int q = 8 * list[i];
    const __m512d x = _mm512_cvtps_pd(_mm256_sub_ps(_mm256_loadu_ps(s->p[0] + q), mx));
    const __m512d y = _mm512_cvtps_pd(_mm256_sub_ps(_mm256_loadu_ps(s->p[1] + q), my));
    const __m512d z = _mm512_cvtps_pd(_mm256_sub_ps(_mm256_loadu_ps(s->p[2] + q), mz));
    const __m512d r2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(x, x), _mm512_mul_pd(y, y)), _mm512_mul_pd(z, z));
    const __mmask8 keep = _mm512_cmp_pd_mask(r2, vt, _CMP_LE_OQ);
    _mm512_mask_compressstoreu_pd(out + n, keep, r2);
    n += __builtin_popcount((unsigned)keep);
  }
  return n;
}
#pragma GCC diagnostic pop

typedef int (*r2_form_fn)(group_scratch *, int, const float *, double, double *);

static r2_form_fn r2_form(int form) {
  if (form == VTX_SIMD_AVX512) return r2_avx512;
  if (form == VTX_SIMD_AVX2) return r2_avx2;
  if (form == VTX_SIMD_SSE2) return r2_sse2;
  return r2_plain;
}

// ---------------------------------------------------------------------------
// Selection

// The k-th smallest of v[0..n) (1 <= k <= n), all at most t: first among
// the values between two pivots that the count within t predicts bracket
// it (the count within a radius grows about as its cube), which leaves a
// few to sort; only where the prediction misses, among all.
static double kth_of(double *v, int n, int k, double t, double *mid) {
  if (n > 24 && t > 0 && t <= DBL_MAX)
    for (double spread : {6.0, 16.0}) {
      const double below = k > spread ? t * cbrt(((k - spread) / n) * ((k - spread) / n)) : -1.0;
      const double above = k + spread < n ? t * cbrt(((k + spread) / n) * ((k + spread) / n)) : INFINITY;
      const __m128d vb = _mm_set1_pd(below), va = _mm_set1_pd(above);
      int nb = 0, nm = 0, i = 0;
      for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(v + i);
        const int lo = _mm_movemask_pd(_mm_cmplt_pd(x, vb));
        const int in = _mm_movemask_pd(_mm_andnot_pd(_mm_cmplt_pd(x, vb), _mm_cmplt_pd(x, va)));
        nb += (lo & 1) + (lo >> 1);
        _mm_storel_pd(mid + nm, x);
        nm += in & 1;
        _mm_storeh_pd(mid + nm, x);
        nm += in >> 1;
      }
      for (; i < n; i++) {
        const double x = v[i];
        nb += x < below;
        mid[nm] = x;
        nm += (x >= below) & (x < above);
      }
      if (nb < k && k <= nb + nm) {
        std::nth_element(mid, mid + (k - nb - 1), mid + nm);
        return mid[k - nb - 1];
      }
    }
  std::nth_element(v, v + (k - 1), v + n);
  return v[k - 1];
}

struct member_result {
  bool exact;  // value is the member's k-th smallest over all particles
  double value;  // exact: that; else an upper bound on it (+inf if none)
};

// One member against the gathered leaves of the nb listed blocks at radius
// rc: exact when at least k of their particles lie within rc^2; `hint` (a
// guess of the result) narrows the values kept to sort, and a wider one is
// tried before rc^2.
static member_result member_kth(const float *m, int nb, float rc, double hint, int k, r2_form_fn r2,
                                group_scratch *s) {
  const double within = std::min((double)rc * (double)rc, DBL_MAX);
  for (double t : {hint, 2 * hint}) {
    if (!(t < within)) break;
    const int n = r2(s, nb, m, t, s->r2);
    if (n >= k) return {true, kth_of(s->r2, n, k, t, s->mid)};
  }
  int n = r2(s, nb, m, within, s->r2);
  if (n >= k) return {true, kth_of(s->r2, n, k, within, s->mid)};
  if (rc == INFINITY) return {true, INFINITY};  // every particle was gathered
  // A bound for the search alone: the k-th within twice the radius.
  const float wide = 2 * rc;
  const double wide2 = std::min((double)wide * (double)wide, DBL_MAX);
  n = r2(s, nb, m, wide2, s->r2);
  return {false, n >= k ? kth_of(s->r2, n, k, wide2, s->mid) : INFINITY};
}

// The widest extent of the index: a radius beyond it holds every particle.
static float index_extent(void) {
  const search_box &b = Index.all;
  float e = 0;
  for (int j = 0; j < 3; j++)
    if (b.lo[j] <= b.hi[j]) e = std::max(e, b.hi[j] - b.lo[j]);
  return e;
}

// A member on its own: a radius that holds its k nearest when the group's
// candidates bound them (`bound`), otherwise one doubled from rc until it
// does. Falls back to the heap search when the scratch runs short.
static double member_alone(const float *m, float rc, double bound, int k, r2_form_fn r2, group_scratch *s) {
  const float extent = index_extent();
  float r = bound < INFINITY ? radius_holding(bound) : rc > 0 ? 2 * rc : extent / 4096;
  for (;;) {
    if (!(r > 0) || r > extent) r = INFINITY;
    search_box q = {{m[0], m[1], m[2]}, {m[0], m[1], m[2]}};
    const int c = gather(q, r, s);
    if (c < 0) {
      s->short_of_memory = true;
      return ngb_kth_r2_private(m, k, s->heap);
    }
    const member_result res = member_kth(m, near_blocks(s, c, q, r), r, DBL_MAX, k, r2, s);
    if (res.exact) return res.value;
    r = res.value < INFINITY ? radius_holding(res.value) : 2 * r;
  }
}

// ---------------------------------------------------------------------------
// The pass

// Whether at least k particles stand where the one at walk position w
// stands (its k-th smallest squared distance is then 0): particles that
// share a position share a slot of the tree, so they follow each other in
// the walk. Looks at no more than k of them.
static bool coincident_run_holds(int w, int k) {
  const float x = Index.x[w], y = Index.y[w], z = Index.z[w];
  int c = 1;
  for (int v = w + 1; c < k && v < Index.n && Index.x[v] == x && Index.y[v] == y && Index.z[v] == z; v++) c++;
  for (int v = w - 1; c < k && v >= 0 && Index.x[v] == x && Index.y[v] == y && Index.z[v] == z; v--) c++;
  return c >= k;
}

// One group of walk positions [w0, w1): the k-th smallest squared distance
// of each member (a particle whose length is wanted) into kth[] by
// particle index. `rc` and `hint` carry the radius guess and a guess of the
// result from group to group.
static void group_search(int w0, int w1, int k, double *kth, float *rc, double *hint, r2_form_fn r2,
                         group_scratch *s) {
  int mw[GROUP_SPAN], nm = 0;
  search_box q = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  for (int w = w0; w < w1; w++) {
    const int p = Index.idx[w];
    if (Hsml[p] != 0) continue;
    if (Index.x[w] != Index.x[w]) {
      kth[p] = INFINITY;  // no finite distance
      continue;
    }
    if (coincident_run_holds(w, k)) {
      kth[p] = 0;
      continue;
    }
    mw[nm++] = w;
    const float v[3] = {Index.x[w], Index.y[w], Index.z[w]};
    for (int j = 0; j < 3; j++) {
      q.lo[j] = std::min(q.lo[j], v[j]);
      q.hi[j] = std::max(q.hi[j], v[j]);
    }
  }
  if (nm == 0) return;
  if (!(*rc > 0)) *rc = tree_half_side_holding(Index.idx[mw[0]], k);
  const int c = s->short_of_memory ? -1 : gather(q, *rc, s);
  double widest = 0;
  int unresolved[GROUP_SPAN];
  double bounds[GROUP_SPAN];
  int nu = 0, nb = 0;
  for (int i = 0; i < nm; i++) {
    const int w = mw[i];
    const float m[3] = {Index.x[w], Index.y[w], Index.z[w]};
    double v;
    if (c < 0) {
      s->short_of_memory = true;
      v = ngb_kth_r2_private(m, k, s->heap);
    } else {
      // Every few members, the leaves near them.
      if (i % SUBGROUP == 0) {
        search_box sq = {{m[0], m[1], m[2]}, {m[0], m[1], m[2]}};
        for (int j = i + 1; j < std::min(i + SUBGROUP, nm); j++) {
          const float v2[3] = {Index.x[mw[j]], Index.y[mw[j]], Index.z[mw[j]]};
          for (int a = 0; a < 3; a++) {
            sq.lo[a] = std::min(sq.lo[a], v2[a]);
            sq.hi[a] = std::max(sq.hi[a], v2[a]);
          }
        }
        nb = near_blocks(s, c, sq, *rc);
      }
      const member_result res = member_kth(m, nb, *rc, *hint, k, r2, s);
      if (!res.exact) {
        unresolved[nu] = w;
        bounds[nu++] = res.value;
        continue;
      }
      v = res.value;
      // Neighbours along the walk have similar distances: a little above
      // this one keeps about k values for the next member to sort.
      *hint = v * 1.5;
    }
    kth[Index.idx[w]] = v;
    if (v < INFINITY) widest = std::max(widest, v);
  }
  for (int i = 0; i < nu; i++) {
    const int w = unresolved[i];
    const float m[3] = {Index.x[w], Index.y[w], Index.z[w]};
    const double v = member_alone(m, *rc, bounds[i], k, r2, s);
    kth[Index.idx[w]] = v;
    if (v < INFINITY) widest = std::max(widest, v);
  }
  // The next group's radius: a little above this group's widest.
  const float next = (float)(sqrt(widest) * 1.1);
  *rc = next > 0 && next < INFINITY ? next : 0;
}

bool tree_group_kth(int k, double *kth, void (*progress)(int)) {
  const int n = Index.n;
  const int nthreads = omp_get_max_threads();
  group_scratch *scr = (group_scratch *)MallocFunc(sizeof(group_scratch) * nthreads);
  if (!scr) return false;
  memset(scr, 0, sizeof(group_scratch) * nthreads);
  const int heapsize = std::max(std::min(k, n), 1);
  bool ok = true;
  for (int t = 0; t < nthreads && ok; t++) {
    scr[t].heap = (double *)MallocFunc(sizeof(double) * heapsize);
    ok = scr[t].heap && scratch_reserve(&scr[t], SearchScratchLeaves > 0 ? SearchScratchLeaves : 512);
  }
  if (!ok) {
    for (int t = 0; t < nthreads; t++) scratch_free(&scr[t]);
    free(scr);
    return false;
  }
  // The AVX-512 form only where a test names it: it has not yet been held
  // against the plain form on hardware that runs it.
  const int form = deposit_simd_form();
  const r2_form_fn r2 = r2_form(form == VTX_SIMD_AVX512 && SimdForm != VTX_SIMD_AVX512 ? VTX_SIMD_AVX2 : form);
  const int span = GROUP_SPAN * GROUPS_PER_TASK;
  const int ntasks = (n + span - 1) / span;
#pragma omp parallel num_threads(nthreads) if (ntasks > 1)
  {
    group_scratch *s = &scr[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
    for (int task = 0; task < ntasks; task++) {
      const int w0 = task * span, w1 = std::min(w0 + span, n);
      float rc = 0;
      double hint = DBL_MAX;
      for (int g = w0; g < w1; g += GROUP_SPAN)
        group_search(g, std::min(g + GROUP_SPAN, w1), k, kth, &rc, &hint, r2, s);
      progress(w1 - w0);
    }
  }
  SearchDistanceCount = 0;
  for (int t = 0; t < nthreads; t++) {
    SearchDistanceCount += scr[t].formed;
    scratch_free(&scr[t]);
  }
  free(scr);
  return true;
}

int group_r2_form(int form, const search_box &q, float rc, const float *m, double t, double *out) {
  group_scratch s;
  memset(&s, 0, sizeof s);
  const int nl = gather(q, rc, &s);
  int n = -1;
  if (nl >= 0) {
    n = r2_form(form)(&s, near_blocks(&s, nl, q, rc), m, t, s.r2);
    memcpy(out, s.r2, sizeof(double) * n);
  }
  scratch_free(&s);
  return n;
}

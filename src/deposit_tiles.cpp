// The team deposition in tiles of the depth grid.
//
// The grid (columns, rows and slices) is cut into tiles of about equal
// work, measured as the pixels each particle's footprint sums and
// deposits; a thread deposits all of a tile's particles, their footprints
// cut to the tile, in index order, so that every cell receives its
// additions in index order: the image is the one-thread image bit for bit,
// without locks. Tiles are taken by the threads as they become free,
// largest first. The cuts follow the work: a tile holds a share of the
// work, not of the image, and slices are cut first, since a footprint lies
// in one slice and so never spans a cut between slices. A footprint that
// spans tiles has its normalisation sum formed once, by the first tile to
// reach it, which deposits its own part from the kernel values of the sum;
// a tile that reaches it meanwhile waits for the sum. The particles are taken a chunk at a time, so that the lists
// stay small whatever the particle count.
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "allvars.h"
#include "deposit.h"
#include "huge_pages.h"
#include "switches.h"

enum {
  // Particles a chunk: a quarter of them, within these bounds. Each chunk
  // costs a team start, its cuts made anew and several steps each ending in
  // a barrier (at 10^7 particles on a busy machine chunks of 2^21 took
  // 10-38% less time than chunks of 2^19); the bookkeeping is 41 bytes a
  // particle of the chunk, so at most about 10 a particle of all, and 86 MB.
  TILE_CHUNK_MIN = 1 << 19,
  TILE_CHUNK_MAX = 1 << 21,
  TILE_BINS = 32,        // work histogram bins along x and y
  TILE_ZBINS = 16,       // and along the slices
  TILES_PER_THREAD = 2,
  TILE_MAX = 256,
  TILE_PIECES = 16,      // a tile's list is deposited in about this many pieces
  TILE_PIECE_MIN = 32,   // of at least this many particles
  TILE_AHEAD = 12,       // list entries whose particle data is fetched ahead
  TILE_PLACE_PIECE = 4096,  // particles placed a piece
  TILE_CLEAR_PIECE = 16,    // grid rows cleared a piece
  // The work of a footprint in pixel evaluations: a placement costs about
  // as much as this many, and a footprint row as this many (measured).
  TILE_ENTRY_COST = 64,
  TILE_ROW_COST = 8,
};

// The normalisation sum of a footprint that spans tiles.
enum sum_state : unsigned char { SUM_WANTED = 1, SUM_FORMING, SUM_FORMED };

// A cut across slices is taken instead of one between them when its tiles
// are this much more even: it makes footprints span tiles.
constexpr double TILE_SLICE_SLACK = 1.15;

// A tile: columns [x0, x1), rows [y0, y1), column indices [z0, z1).
struct tile_box {
  int x0, x1, y0, y1, z0, z1;
};

// The cuts as a tree: an inner node cuts along `axis` (0 x, 1 y, 2 z) at
// pixel or column index `cut` (below goes to `lo`, the rest to `hi`); a leaf
// (axis -1) names its tile.
struct tile_node {
  int axis, cut, lo, hi, tile;
};

struct tile_state {
  int nthreads, chunk, capacity;
  void *bulk;              // one block holding the per-particle arrays and the list
  int bx, by, bz;          // histogram bins
  int ntiles, nnodes;
  int *rect;               // per particle of the chunk: clipped footprint x0, x1, y0, y1, iz (x0 > x1: none)
  float *cost;             // per particle of the chunk: pixels summed and deposited
  unsigned char *spans;    // per particle of the chunk: 0 in one tile, else a sum_state
  double *sums;            // per particle of the chunk: normalisation sum once formed, if it spans
  double *hist;            // nthreads x bins
  tile_box *tiles;
  tile_node *nodes;
  int *count;              // nthreads x ntiles, then the offsets into list
  int *start;              // ntiles + 1 list offsets
  int *list;               // particle indices, tile by tile
  double *work;            // nthreads x ntiles estimated work, then the sums
  int *order;              // tiles, most work first
  int *next;               // per tile: the list position its next piece starts at
  int *held;               // per tile: a thread is depositing a piece of it
};

static void tile_free(tile_state *t) {
  free(t->bulk);
  free(t->hist);
  free(t->tiles);
  free(t->nodes);
  free(t->count);
  free(t->start);
  free(t->work);
  free(t->order);
  free(t->next);
  free(t->held);
}

static bool tile_alloc(tile_state *t, int nthreads) {
  memset(t, 0, sizeof *t);
  t->nthreads = nthreads;
  const int quarter = NumPart / 4;
  t->chunk = DepositTileChunk > 0         ? DepositTileChunk
             : quarter < TILE_CHUNK_MIN ? TILE_CHUNK_MIN
             : quarter > TILE_CHUNK_MAX ? TILE_CHUNK_MAX
                                        : quarter;
  t->bx = Xpixels < TILE_BINS ? Xpixels : TILE_BINS;
  t->by = Ypixels < TILE_BINS ? Ypixels : TILE_BINS;
  t->bz = Zpixels < TILE_ZBINS ? Zpixels : TILE_ZBINS;
  const size_t bins = (size_t)t->bx * t->by * t->bz;
  const size_t chunk = (size_t)t->chunk;
  t->capacity = 2 * t->chunk + TILE_MAX;
  // The arrays written per particle of every chunk share one block, laid
  // from a huge-page boundary inside it, so that it is backed by huge pages
  // (a fault each) instead of 4 KB pages faulted one by one on every call.
  const size_t parts[5] = {sizeof(double) * chunk, sizeof(int) * 5 * chunk, sizeof(float) * chunk,
                           sizeof(int) * (size_t)t->capacity, chunk};
  size_t bytes = 0;
  for (size_t b : parts) bytes += (b + 63) & ~(size_t)63;
  t->bulk = MallocFunc(bytes + HUGE_PAGE_BYTES);
  if (t->bulk) {
    char *p = (char *)(((uintptr_t)t->bulk + HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1));
    advise_huge_pages(p, bytes);
    char *at[5];
    for (int k = 0; k < 5; k++) {
      at[k] = p;
      p += (parts[k] + 63) & ~(size_t)63;
    }
    t->sums = (double *)at[0];
    t->rect = (int *)at[1];
    t->cost = (float *)at[2];
    t->list = (int *)at[3];
    t->spans = (unsigned char *)at[4];
  }
  t->hist = (double *)MallocFunc(sizeof(double) * bins * nthreads);
  t->tiles = (tile_box *)MallocFunc(sizeof(tile_box) * TILE_MAX);
  t->nodes = (tile_node *)MallocFunc(sizeof(tile_node) * 2 * TILE_MAX);
  t->count = (int *)MallocFunc(sizeof(int) * (size_t)nthreads * TILE_MAX);
  t->start = (int *)MallocFunc(sizeof(int) * (TILE_MAX + 1));
  t->work = (double *)MallocFunc(sizeof(double) * (size_t)nthreads * TILE_MAX);
  t->order = (int *)MallocFunc(sizeof(int) * TILE_MAX);
  t->next = (int *)MallocFunc(sizeof(int) * TILE_MAX);
  t->held = (int *)MallocFunc(sizeof(int) * TILE_MAX);
  if (t->next && t->held && t->bulk && t->hist && t->tiles && t->nodes && t->count && t->start && t->work && t->order)
    return true;
  tile_free(t);
  return false;
}

// First pixel (or column index) of bin b of nb over n: bin(i) = i * nb / n.
static inline int bin_edge(int b, int nb, int n) { return (int)(((long long)b * n + nb - 1) / nb); }

// A cut of the bins [b0, b1) along `axis` for k tiles: the cut nearest the
// lower side's share of the work for half the tiles; then each side gets
// tiles in proportion to the work it holds (layers are coarse: a dense
// clump may hold much of it). `worst` is the larger of the two sides' work
// per tile, relative to the mean.
struct tile_cut {
  int c, klo;
  double worst;
};

static tile_cut cut_along(const tile_state *t, const double *hist, const int b0[3], const int b1[3], int k, int axis) {
  double layer[TILE_BINS > TILE_ZBINS ? TILE_BINS : TILE_ZBINS] = {};
  double total = 0;
  for (int z = b0[2]; z < b1[2]; z++)
    for (int x = b0[0]; x < b1[0]; x++)
      for (int y = b0[1]; y < b1[1]; y++) {
        const double w = hist[((size_t)z * t->bx + x) * t->by + y];
        layer[(axis == 0 ? x : axis == 1 ? y : z) - b0[axis]] += w;
        total += w;
      }
  const int layers = b1[axis] - b0[axis];
  int c = 1, klo = k / 2;
  double cum = layer[0];
  while (c < layers - 1 && cum + layer[c] / 2 < total * klo / k) cum += layer[c++];
  if (total > 0) klo = (int)(k * (cum / total) + 0.5);
  if (klo < 1) klo = 1;
  if (klo > k - 1) klo = k - 1;
  double worst = 1;
  if (total > 0) {
    const double lo = cum / total * k / klo, hi = (total - cum) / total * k / (k - klo);
    worst = lo > hi ? lo : hi;
  }
  return {c, klo, worst};
}

// Cuts the bins [b0, b1) per axis into k tiles of about equal work; returns
// the node.
static int tile_split(tile_state *t, const double *hist, const int b0[3], const int b1[3], int k) {
  const int node = t->nnodes++;
  const int n[3] = {Xpixels, Ypixels, Zpixels}, nb[3] = {t->bx, t->by, t->bz};
  int axis = -1;
  tile_cut cut = {0, 0, 0};
  if (k > 1) {
    int side = -1;  // the longer side in pixels
    if (b1[0] - b0[0] > 1 || b1[1] - b0[1] > 1)
      side = (b1[0] - b0[0] > 1 && (b1[1] - b0[1] <= 1 ||
                                    bin_edge(b1[0], nb[0], n[0]) - bin_edge(b0[0], nb[0], n[0]) >=
                                        bin_edge(b1[1], nb[1], n[1]) - bin_edge(b0[1], nb[1], n[1])))
                 ? 0
                 : 1;
    // Cuts between slices cost nothing (no footprint spans them): taken
    // unless they would leave the tiles much less even than a cut across
    // the slices (a few slices for an odd number of tiles).
    if (b1[2] - b0[2] > 1) {
      axis = 2;
      cut = cut_along(t, hist, b0, b1, k, 2);
    }
    if (side >= 0) {
      const tile_cut across = cut_along(t, hist, b0, b1, k, side);
      if (axis < 0 || across.worst * TILE_SLICE_SLACK < cut.worst) {
        axis = side;
        cut = across;
      }
    }
  }
  if (axis < 0) {
    t->nodes[node] = {-1, 0, -1, -1, t->ntiles};
    t->tiles[t->ntiles++] = {bin_edge(b0[0], nb[0], n[0]), bin_edge(b1[0], nb[0], n[0]),
                             bin_edge(b0[1], nb[1], n[1]), bin_edge(b1[1], nb[1], n[1]),
                             bin_edge(b0[2], nb[2], n[2]), bin_edge(b1[2], nb[2], n[2])};
    return node;
  }
  int lo1[3] = {b1[0], b1[1], b1[2]}, hi0[3] = {b0[0], b0[1], b0[2]};
  lo1[axis] = hi0[axis] = b0[axis] + cut.c;
  const int lo = tile_split(t, hist, b0, lo1, cut.klo);
  const int hi = tile_split(t, hist, hi0, b1, k - cut.klo);
  t->nodes[node] = {axis, bin_edge(b0[axis] + cut.c, nb[axis], n[axis]), lo, hi, -1};
  return node;
}

// Calls visit(tile) for every tile the clipped footprint r (x0, x1, y0, y1,
// iz; inclusive) reaches.
template <class F>
static inline void for_tiles(const tile_state *t, const int *r, F visit) {
  int stack[2 * TILE_MAX], top = 0;
  stack[top++] = 0;
  while (top) {
    const tile_node &nd = t->nodes[stack[--top]];
    if (nd.axis < 0) {
      visit(nd.tile);
      continue;
    }
    const int a = nd.axis == 0 ? r[0] : nd.axis == 1 ? r[2] : r[4];
    const int b = nd.axis == 0 ? r[1] : nd.axis == 1 ? r[3] : r[4];
    if (b >= nd.cut) stack[top++] = nd.hi;
    if (a < nd.cut) stack[top++] = nd.lo;
  }
}

// The pixels of r inside tile b.
static inline double tile_area(const tile_box &b, const int *r) {
  const int x0 = r[0] > b.x0 ? r[0] : b.x0, x1 = r[1] < b.x1 - 1 ? r[1] : b.x1 - 1;
  const int y0 = r[2] > b.y0 ? r[2] : b.y0, y1 = r[3] < b.y1 - 1 ? r[3] : b.y1 - 1;
  return x0 > x1 || y0 > y1 ? 0 : ((double)x1 - x0 + 1) * ((double)y1 - y0 + 1);
}

// A tile's work on its part of a footprint: placing it, evaluating the
// kernel over the part and depositing it.
static inline double spanned_cost(const tile_box &b, const int *r) {
  const int x0 = r[0] > b.x0 ? r[0] : b.x0, x1 = r[1] < b.x1 - 1 ? r[1] : b.x1 - 1;
  return TILE_ENTRY_COST + (x0 > x1 ? 0 : TILE_ROW_COST * ((double)x1 - x0 + 1)) + 2 * tile_area(b, r);
}

// Thread t's share [lo, hi) of n items, in order.
static inline void share(int n, int t, int nt, int *lo, int *hi) {
  *lo = (int)((long long)n * t / nt);
  *hi = (int)((long long)n * (t + 1) / nt);
}

// Multiples of step in [lo, hi): the progress marks of those particles.
static inline int marks_between(int lo, int hi, int step) {
  return (int)((hi + (long long)step - 1) / step - (lo + (long long)step - 1) / step);
}

// Places particles [lo, hi) of the chunk from c0: their footprints, clipped
// footprints and work, added to the work histogram by the bin of the
// clipped footprint's centre.
static void tile_place(tile_state *t, const map_projection *pr, int c0, int lo, int hi, double *hist) {
  for (int i = lo; i < hi; i++) {
    particle_footprint fp;
    int *r = t->rect + 5 * (size_t)i;
    r[0] = 1;
    r[1] = 0;
    if (!place_particle(c0 + i, pr, &fp) || fp.minypixF > fp.maxypixF || fp.minxpixF > fp.maxxpixF) continue;
    r[0] = fp.minxpixF;
    r[1] = fp.maxxpixF;
    r[2] = fp.minypixF;
    r[3] = fp.maxypixF;
    r[4] = fp.iz;
    // Summing the whole footprint, then depositing the clipped one.
    const double nx = (double)fp.maxxpix - fp.minxpix + 1, ny = (double)fp.maxypix - fp.minypix + 1;
    const double full = nx * ny < 1e15 ? nx * ny : 1e15;
    t->cost[i] = (float)(TILE_ENTRY_COST + TILE_ROW_COST * (nx + ((double)r[1] - r[0] + 1)) + full +
                         ((double)r[1] - r[0] + 1) * ((double)r[3] - r[2] + 1));
    const int bx = (int)((((long long)r[0] + r[1]) / 2) * t->bx / Xpixels);
    const int by = (int)((((long long)r[2] + r[3]) / 2) * t->by / Ypixels);
    const int bz = (int)((long long)r[4] * t->bz / Zpixels);
    hist[((size_t)bz * t->bx + bx) * t->by + by] += t->cost[i];
  }
}

// The list entries and work that particles [lo, hi) give each tile. A tile
// evaluates the kernel over its part of a footprint and deposits it; it
// sums the whole footprint too unless the footprint spans tiles, whose sums
// are formed beforehand.
static void tile_count(tile_state *t, int lo, int hi, int *count_out, double *work_out) {
  // Counted on the stack: the threads' rows of count and work share cache
  // lines at their ends.
  int count[TILE_MAX];
  double work[TILE_MAX];
  for (int b = 0; b < t->ntiles; b++) {
    count[b] = 0;
    work[b] = 0;
  }
  for (int i = lo; i < hi; i++) {
    const int *r = t->rect + 5 * (size_t)i;
    if (r[0] > r[1]) continue;
    int hit[TILE_MAX], reached = 0;
    double parts = 0;
    for_tiles(t, r, [&](int b) {
      const double c = spanned_cost(t->tiles[b], r);
      count[b]++;
      work[b] += c;
      parts += c;
      hit[reached++] = b;
    });
    t->spans[i] = reached > 1 ? SUM_WANTED : 0;
    // The rest of the footprint's work is its sum: the first tile to reach
    // it forms it, so each is given a share.
    const double rest = ((double)t->cost[i] - parts) / reached;
    for (int k = 0; k < reached; k++) work[hit[k]] += rest;
  }
  for (int b = 0; b < t->ntiles; b++) {
    count_out[b] = count[b];
    work_out[b] = work[b];
  }
}

// The list offsets, share after share within each tile (so that each list
// is in index order), the tiles' total work, and the order in which they
// are taken: most work first, so that the last ones taken are small.
static void tile_offsets(tile_state *t) {
  int offset = 0;
  for (int b = 0; b < t->ntiles; b++) {
    t->start[b] = offset;
    for (int k = 0; k < t->nthreads; k++) {
      const int c = t->count[(size_t)k * t->ntiles + b];
      t->count[(size_t)k * t->ntiles + b] = offset;
      offset += c;
      if (k > 0) t->work[b] += t->work[(size_t)k * t->ntiles + b];
    }
  }
  t->start[t->ntiles] = offset;
  for (int b = 0; b < t->ntiles; b++) {
    int j = b;
    while (j > 0 && t->work[t->order[j - 1]] < t->work[b]) {
      t->order[j] = t->order[j - 1];
      j--;
    }
    t->order[j] = b;
  }
}

struct formed_sum {
  double *sum;
  unsigned char *state;
};

static void publish_sum(void *arg, double sum) {
  formed_sum *f = (formed_sum *)arg;
  *f->sum = sum;
  __atomic_store_n(f->state, (unsigned char)SUM_FORMED, __ATOMIC_RELEASE);
}

// Deposits the list entries [q0, q1) of tile b, in index order, cut to the
// tile.
static void tile_deposit(const tile_state *t, const map_projection *pr, int b, int q0, int q1, int c0,
                         deposit_scratch *scratch, const deposit_forms &forms) {
  const tile_box &box = t->tiles[b];
  for (int q = q0; q < q1; q++) {
    // A tile's particles lie scattered over the arrays: fetch the
    // particle data a few entries ahead, or each placement waits on
    // memory for most of its time.
    if (q + TILE_AHEAD < q1) {
      const int n = t->list[q + TILE_AHEAD];
      __builtin_prefetch(&P[n]);
      __builtin_prefetch(&Hsml[n]);
      __builtin_prefetch(&Mass[n]);
      __builtin_prefetch(&Quantity[n]);
      __builtin_prefetch(&t->spans[n - c0]);
      __builtin_prefetch(&t->sums[n - c0]);
    }
    const int i = t->list[q] - c0;
    particle_footprint fp;
    place_particle(c0 + i, pr, &fp);  // placed before: succeeds the same way
    if (fp.minxpixF < box.x0) fp.minxpixF = box.x0;
    if (fp.maxxpixF > box.x1 - 1) fp.maxxpixF = box.x1 - 1;
    if (fp.minypixF < box.y0) fp.minypixF = box.y0;
    if (fp.maxypixF > box.y1 - 1) fp.maxypixF = box.y1 - 1;
    if (!t->spans[i]) {
      deposit_footprint(&fp, scratch, GRID_ALONE, forms);
      continue;
    }
    unsigned char *state = &t->spans[i];
    unsigned char wanted = SUM_WANTED;
    if (__atomic_compare_exchange_n(state, &wanted, SUM_FORMING, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
      formed_sum slot = {&t->sums[i], state};
      deposit_footprint_noting(&fp, scratch, GRID_ALONE, forms, publish_sum, &slot);
      continue;
    }
    // Formed by another tile's thread, now or before: a few microseconds
    // at most unless that thread lost its processor.
    for (int spins = 0; __atomic_load_n(state, __ATOMIC_ACQUIRE) != SUM_FORMED; spins++) {
      _mm_pause();
      if (spins > 4096) {
        sched_yield();
        spins = 0;
      }
    }
    deposit_footprint_with(&fp, scratch, GRID_ALONE, forms, t->sums[i]);
  }
}

// The particles [c0, c1) of the next chunk are placed a piece at a time by
// whichever thread is free: at first by all, then, while a chunk's last
// tiles are held by their threads, by those that have no tile left.
struct tile_chunk {
  int c0, c1;
  int placed;  // next piece's first particle, from c0
};

// Places the next piece of the chunk into thread self's histogram; false
// when none is left.
static bool place_piece(tile_state *t, const map_projection *pr, tile_chunk *ch, int self) {
  const int n = ch->c1 - ch->c0;
  // Looked at first: threads waiting on held tiles ask again and again.
  if (__atomic_load_n(&ch->placed, __ATOMIC_RELAXED) >= n) return false;
  const int lo = __atomic_fetch_add(&ch->placed, TILE_PLACE_PIECE, __ATOMIC_RELAXED);
  if (lo >= n) return false;
  const int hi = n - lo < TILE_PLACE_PIECE ? n : lo + TILE_PLACE_PIECE;
  tile_place(t, pr, ch->c0, lo, hi, t->hist + (size_t)t->bx * t->by * t->bz * self);
  return true;
}

// Clears the next piece of the depth grid: rows of Ypixels cells, one
// slice's column ix each, in storage order; false when none is left.
static bool clear_piece(long long *cleared) {
  const long long rows = (long long)Xpixels * Zpixels;
  if (__atomic_load_n(cleared, __ATOMIC_RELAXED) >= rows) return false;
  const long long lo = __atomic_fetch_add(cleared, (long long)TILE_CLEAR_PIECE, __ATOMIC_RELAXED);
  if (lo >= rows) return false;
  const long long hi = rows - lo < TILE_CLEAR_PIECE ? rows : lo + TILE_CLEAR_PIECE;
  const size_t first = (size_t)lo * Ypixels, cells = (size_t)(hi - lo) * Ypixels;
  memset(TempMap + first, 0, sizeof(float) * cells);
  memset(TempQuantity + first, 0, sizeof(float) * cells);
  return true;
}

// Adds the threads' histograms into the first and clears theirs.
static void gather_hist(tile_state *t) {
  const size_t bins = (size_t)t->bx * t->by * t->bz;
  for (int k = 1; k < t->nthreads; k++) {
    double *h = t->hist + bins * k;
    for (size_t b = 0; b < bins; b++) {
      t->hist[b] += h[b];
      h[b] = 0;
    }
  }
}

bool deposit_tiled(const map_projection *pr, const deposit_forms &forms, int nthreads, int step) {
  tile_state t;
  if (!tile_alloc(&t, nthreads)) return false;
  deposit_scratch **scratch = (deposit_scratch **)MallocFunc(sizeof(deposit_scratch *) * (size_t)nthreads);
  if (!scratch) {
    tile_free(&t);
    return false;
  }
  for (int k = 0; k < nthreads; k++) scratch[k] = nullptr;
  const int numPart = NumPart;
  const size_t bins = (size_t)t.bx * t.by * t.bz;
  for (size_t b = 0; b < bins * nthreads; b++) t.hist[b] = 0;
  const int wanted = nthreads * TILES_PER_THREAD < TILE_MAX ? nthreads * TILES_PER_THREAD : TILE_MAX;
  // The chunk being deposited, and the next, being placed.
  int c0 = 0, c1 = 0;
  tile_chunk next = {0, numPart < t.chunk ? numPart : t.chunk, 0};
  bool redo = false;
  int marks = 0, printed = 0, counted = 0;
  long long cleared = 0;
  double chunkwork = 0, done = 0;
  // One team for all chunks, with a barrier after each chunk's placing,
  // its cuts, its counts and its lists; the serial steps are made by the
  // last share to finish the step before them. Share k is a loop index,
  // not a thread's number: the runtime may give fewer threads than asked
  // for (nested or dynamic teams).
#pragma omp parallel num_threads(nthreads)
  {
    const int self = omp_get_thread_num();
    if (!scratch[self] && !DepositPlain) scratch[self] = (deposit_scratch *)MallocFunc(sizeof(deposit_scratch));
    // The grid is cleared beside the first chunk's placing.
    while (clear_piece(&cleared)) {
    }
    while (next.c0 < numPart) {
      while (place_piece(&t, pr, &next, self)) {
      }
#pragma omp barrier
#pragma omp single
      {
        for (; printed < marks; printed++) putchar('.');
        fflush(stdout);
        c0 = next.c0;
        c1 = next.c1;
        gather_hist(&t);
        t.ntiles = t.nnodes = 0;
        const int b0[3] = {0, 0, 0}, b1[3] = {t.bx, t.by, t.bz};
        tile_split(&t, t.hist, b0, b1, wanted);
        for (size_t b = 0; b < bins; b++) t.hist[b] = 0;
        counted = 0;
      }
      // A chunk whose lists would overflow is shortened: still the chunk's
      // first particles, so still in order.
      for (;;) {
#pragma omp for schedule(static, 1) nowait
        for (int k = 0; k < nthreads; k++) {
          int lo, hi;
          share(c1 - c0, k, nthreads, &lo, &hi);
          tile_count(&t, lo, hi, t.count + (size_t)k * t.ntiles, t.work + (size_t)k * t.ntiles);
          if (__atomic_add_fetch(&counted, 1, __ATOMIC_ACQ_REL) < nthreads) continue;
          counted = 0;
          long long entries = 0;
          for (int j = 0; j < nthreads * t.ntiles; j++) entries += t.count[j];
          redo = entries > 2LL * t.chunk + t.ntiles && c1 - c0 > 1;  // one particle in every tile fits
          if (redo) {
            c1 = c0 + (c1 - c0) / 2;
            continue;
          }
          tile_offsets(&t);
          for (int b = 0; b < t.ntiles; b++) {
            t.next[b] = t.start[b];
            t.held[b] = 0;
          }
          marks = marks_between(c0, c1, step);
          printed = 0;
          done = chunkwork = 0;
          for (int b = 0; b < t.ntiles; b++) chunkwork += t.work[b];
          next.c0 = c1;
          next.c1 = numPart - c1 < t.chunk ? numPart : c1 + t.chunk;
          next.placed = 0;
        }
#pragma omp barrier
        if (!redo) break;
      }
#pragma omp for schedule(static, 1)
      for (int k = 0; k < nthreads; k++) {
        int next_entry[TILE_MAX];  // on the stack, as in tile_count
        memcpy(next_entry, t.count + (size_t)k * t.ntiles, sizeof(int) * t.ntiles);
        int lo, hi;
        share(c1 - c0, k, nthreads, &lo, &hi);
        for (int i = lo; i < hi; i++) {
          const int *r = t.rect + 5 * (size_t)i;
          if (r[0] <= r[1]) for_tiles(&t, r, [&](int b) { t.list[next_entry[b]++] = c0 + i; });
        }
      }
      // The tiles, a piece at a time: a thread takes the next piece of the
      // free tile with the most work, so that the pieces of one tile follow
      // one another in order, and a tile moves to another thread when its
      // thread is slow. A thread that finds only held tiles places the next
      // chunk meanwhile (the deposits read neither the footprints nor the
      // histogram). The chunk's progress marks are printed as the work is
      // done.
      for (;;) {
        int b = -1, left = 0;
        for (int o = 0; o < t.ntiles && b < 0; o++) {
          const int c = t.order[o];
          if (__atomic_load_n(&t.next[c], __ATOMIC_RELAXED) >= t.start[c + 1]) continue;
          left++;
          int free_ = 0;
          if (__atomic_compare_exchange_n(&t.held[c], &free_, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            if (t.next[c] < t.start[c + 1])
              b = c;
            else
              __atomic_store_n(&t.held[c], 0, __ATOMIC_RELEASE);
          }
        }
        if (b < 0) {
          if (!left) break;
          if (!place_piece(&t, pr, &next, self)) sched_yield();  // only tiles held by other threads are left
          continue;
        }
        const int entries = t.start[b + 1] - t.start[b];
        int piece = entries / TILE_PIECES > TILE_PIECE_MIN ? entries / TILE_PIECES : TILE_PIECE_MIN;
        const int q0 = t.next[b], q1 = q0 + piece < t.start[b + 1] ? q0 + piece : t.start[b + 1];
        tile_deposit(&t, pr, b, q0, q1, c0, scratch[self], forms);
        __atomic_store_n(&t.next[b], q1, __ATOMIC_RELAXED);
        __atomic_store_n(&t.held[b], 0, __ATOMIC_RELEASE);
#pragma omp critical(deposit_marks)
        {
          done += t.work[b] * (q1 - q0) / entries;
          int due = chunkwork > 0 ? (int)((double)marks * (done / chunkwork)) : marks;
          if (due > marks) due = marks;
          for (; printed < due; printed++) putchar('.');
          fflush(stdout);
        }
      }
    }
  }
  for (; printed < marks; printed++) putchar('.');
  fflush(stdout);
  for (int k = 0; k < nthreads; k++) free(scratch[k]);
  free(scratch);
  tile_free(&t);
  return true;
}

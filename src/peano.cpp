// Peano-Hilbert keys, particle ordering along the curve and its restoration.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "allvars.h"
#include "proto.h"
#include "switches.h"
#include "vantorix.h"

struct peano_hilbert_data {
  int key;
  int index;
};

static peano_hilbert_data *mp;
static int *Id;
static int *ReturnID;
static int FlagReorder;

static const int quadrants[24][2][2][2] = {
    {{{0, 7}, {1, 6}}, {{3, 4}, {2, 5}}}, {{{7, 4}, {6, 5}}, {{0, 3}, {1, 2}}},
    {{{4, 3}, {5, 2}}, {{7, 0}, {6, 1}}}, {{{3, 0}, {2, 1}}, {{4, 7}, {5, 6}}},
    {{{1, 0}, {6, 7}}, {{2, 3}, {5, 4}}}, {{{0, 3}, {7, 4}}, {{1, 2}, {6, 5}}},
    {{{3, 2}, {4, 5}}, {{0, 1}, {7, 6}}}, {{{2, 1}, {5, 6}}, {{3, 0}, {4, 7}}},
    {{{6, 1}, {7, 0}}, {{5, 2}, {4, 3}}}, {{{1, 2}, {0, 3}}, {{6, 5}, {7, 4}}},
    {{{2, 5}, {3, 4}}, {{1, 6}, {0, 7}}}, {{{5, 6}, {4, 7}}, {{2, 1}, {3, 0}}},
    {{{7, 6}, {0, 1}}, {{4, 5}, {3, 2}}}, {{{6, 5}, {1, 2}}, {{7, 4}, {0, 3}}},
    {{{5, 4}, {2, 3}}, {{6, 7}, {1, 0}}}, {{{4, 7}, {3, 0}}, {{5, 6}, {2, 1}}},
    {{{6, 7}, {5, 4}}, {{1, 0}, {2, 3}}}, {{{7, 0}, {4, 3}}, {{6, 1}, {5, 2}}},
    {{{0, 1}, {3, 2}}, {{7, 6}, {4, 5}}}, {{{1, 6}, {2, 5}}, {{0, 7}, {3, 4}}},
    {{{2, 3}, {1, 0}}, {{5, 4}, {6, 7}}}, {{{3, 4}, {0, 7}}, {{2, 5}, {1, 6}}},
    {{{4, 5}, {7, 6}}, {{3, 2}, {0, 1}}}, {{{5, 2}, {6, 1}}, {{4, 3}, {7, 0}}}};

static const int rotxmap_table[24] = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                      0,  1,  2,  3,  17, 18, 19, 16, 23, 20, 21, 22};

static const int rotymap_table[24] = {1,  2,  3,  0,  16, 17, 18, 19, 11, 8,  9,  10,
                                      22, 23, 20, 21, 14, 15, 12, 13, 4,  5,  6,  7};

static const int rotx_table[8] = {3, 0, 0, 2, 2, 0, 0, 1};
static const int roty_table[8] = {0, 1, 1, 2, 2, 3, 3, 0};
static const int sense_table[8] = {-1, -1, -1, 1, 1, -1, -1, -1};

int peano_hilbert_key(int x, int y, int z, int bits) {
  if (bits <= 0) return 0;
  int mask = 1 << (bits - 1);
  int rotation = 0, sense = 1, key = 0;
  for (int i = 0; i < bits; i++, mask >>= 1) {
    int bitx = (x & mask) ? 1 : 0;
    int bity = (y & mask) ? 1 : 0;
    int bitz = (z & mask) ? 1 : 0;
    int quad = quadrants[rotation][bitx][bity][bitz];
    int rotx = rotx_table[quad];
    int roty = roty_table[quad];
    key = key * 8 + (sense == 1 ? quad : 7 - quad);
    sense *= sense_table[quad];
    while (rotx-- > 0) rotation = rotxmap_table[rotation];
    while (roty-- > 0) rotation = rotymap_table[rotation];
  }
  return key;
}

int compare_key(const void *a, const void *b) {
  int ka = ((const peano_hilbert_data *)a)->key;
  int kb = ((const peano_hilbert_data *)b)->key;
  if (ka < kb) return -1;
  if (ka > kb) return 1;
  return 0;
}

static void *peano_alloc(const char *name, size_t bytes) {
  return allocate_or_exit(bytes, VTX_EXIT_ALLOC_PEANO,
                          "Failed to allocate %d entries for the Peano-Hilbert vector '%s' (%g MB)\n", NumPart, name,
                          (double)bytes / 1048576.0);
}

// Cell coordinate of one axis. Values beyond the grid (from infinite
// coordinates) are clamped and a NaN lands in cell 0, so the float-to-int
// conversion is always defined; finite in-box values truncate as usual.
static inline int key_cell(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1023.0) return 1023;
  return (int)v;
}

// Ascending by key, equal keys in index order: a stable sort by key, done
// as a least-significant-digit radix sort over the 30-bit keys (three
// passes of 10 bits). `tmp` holds NumPart entries. A team sorts each pass
// in parallel: thread t counts and then places its own consecutive block,
// after the same digits of the blocks before it, which is the same stable
// order (a stable sort's result is unique).
enum { RADIX = 1024 };

static void radix_pass_sequential(const peano_hilbert_data *src, peano_hilbert_data *dst, int n, int shift) {
  int count[RADIX];
  memset(count, 0, sizeof count);
  for (int i = 0; i < n; i++) count[(src[i].key >> shift) & (RADIX - 1)]++;
  int sum = 0;
  for (int b = 0; b < RADIX; b++) {
    int c = count[b];
    count[b] = sum;
    sum += c;
  }
  for (int i = 0; i < n; i++) dst[count[(src[i].key >> shift) & (RADIX - 1)]++] = src[i];
}

static void radix_pass_parallel(const peano_hilbert_data *src, peano_hilbert_data *dst, int n, int shift,
                                int *counts, int nthreads) {
#pragma omp parallel num_threads(nthreads)
  {
    // The team the runtime gave, which may be smaller than asked for.
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    const int lo = (int)((long long)n * t / nt), hi = (int)((long long)n * (t + 1) / nt);
    int *count = counts + (size_t)t * RADIX;
    memset(count, 0, sizeof(int) * RADIX);
    for (int i = lo; i < hi; i++) count[(src[i].key >> shift) & (RADIX - 1)]++;
#pragma omp barrier
#pragma omp single
    {
      int sum = 0;
      for (int b = 0; b < RADIX; b++)
        for (int u = 0; u < nt; u++) {
          int c = counts[(size_t)u * RADIX + b];
          counts[(size_t)u * RADIX + b] = sum;
          sum += c;
        }
    }
    for (int i = lo; i < hi; i++) dst[count[(src[i].key >> shift) & (RADIX - 1)]++] = src[i];
  }
}

static void sort_keys_stable(peano_hilbert_data *a, peano_hilbert_data *tmp, int n) {
  const int nthreads = omp_get_max_threads();
  int *counts = nthreads > 1 && n >= 65536 ? (int *)MallocFunc(sizeof(int) * RADIX * (size_t)nthreads) : nullptr;
  peano_hilbert_data *src = a, *dst = tmp;
  for (int shift = 0; shift < 30; shift += 10) {
    if (counts)
      radix_pass_parallel(src, dst, n, shift, counts, nthreads);
    else
      radix_pass_sequential(src, dst, n, shift);
    peano_hilbert_data *t = src;
    src = dst;
    dst = t;
  }
  free(counts);
  // Three passes end in tmp; copy back.
  memcpy(a, src, sizeof(peano_hilbert_data) * (size_t)n);
}

// Moves the position and smoothing length at k to sortId[k], as
// reorder_particles_posonly does, but in parallel through a copy: the cycle
// walk is a chain of dependent random accesses and dominated the ordering and
// the restoration. The copy (16 bytes a particle) lives only here and is
// far smaller than the node store the stage holds in between, so the
// stage's peak does not grow; without it the in-place walk runs. Records are moved, never
// recomputed, so the arrays end bit for bit the same.
static void permute_positions(int *sortId) {
  const size_t n = (size_t)NumPart;
  particle_data *Pcopy = PermuteInPlace ? nullptr : (particle_data *)MallocFunc(sizeof(particle_data) * n);
  float *Hcopy = Pcopy ? (float *)MallocFunc(sizeof(float) * n) : nullptr;
  if (!Pcopy || !Hcopy) {
    free(Pcopy);
    reorder_particles_posonly(sortId);
    return;
  }
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (int k = 0; k < NumPart; k++) {
      Pcopy[sortId[k]] = P[k];
      Hcopy[sortId[k]] = Hsml[k];
    }
#pragma omp for schedule(static)
    for (int k = 0; k < NumPart; k++) {
      P[k] = Pcopy[k];
      Hsml[k] = Hcopy[k];
      sortId[k] = k;  // used up, as by the cycle walk
    }
  }
  free(Hcopy);
  free(Pcopy);
}

void peano_hilbert_order(void) {
  printf("establishing Peano-Hilbert order...\n");
  if (NumPart < 1) {
    printf("done.\n");
    return;
  }

  double xmin[3], xmax[3];
  for (int j = 0; j < 3; j++) {
    xmin[j] = 1e35;
    xmax[j] = -1e35;
  }
  // Extremes in parallel: the same values in any order (a NaN never wins).
#pragma omp parallel
  {
    double lo[3] = {1e35, 1e35, 1e35}, hi[3] = {-1e35, -1e35, -1e35};
#pragma omp for schedule(static) nowait
    for (int i = 0; i < NumPart; i++)
      for (int j = 0; j < 3; j++) {
        double x = (double)P[i].Pos[j];
        if (x > hi[j]) hi[j] = x;
        if (x < lo[j]) lo[j] = x;
      }
#pragma omp critical(peano_extremes)
    for (int j = 0; j < 3; j++) {
      if (hi[j] > xmax[j]) xmax[j] = hi[j];
      if (lo[j] < xmin[j]) xmin[j] = lo[j];
    }
  }
  double len = xmax[0] - xmin[0];
  if (xmax[1] - xmin[1] > len) len = xmax[1] - xmin[1];
  if (xmax[2] - xmin[2] > len) len = xmax[2] - xmin[2];

  size_t n = (size_t)NumPart;
  mp = (peano_hilbert_data *)peano_alloc("mp", sizeof(peano_hilbert_data) * n);
  Id = (int *)peano_alloc("Id", sizeof(int) * n);
  double scalefac = (1.0 / len) * 1023.0;
  // All particles at one point: every cell is (0, 0, 0), without forming
  // 0 * inf.
  const bool one_point = (len == 0.0);

#pragma omp parallel for schedule(static, 1)
  for (int i = 0; i < NumPart; i++) {
    mp[i].index = i;
    if (one_point) {
      mp[i].key = 0;
    } else {
      int ix = key_cell(((double)P[i].Pos[0] - xmin[0]) * scalefac);
      int iy = key_cell(((double)P[i].Pos[1] - xmin[1]) * scalefac);
      int iz = key_cell(((double)P[i].Pos[2] - xmin[2]) * scalefac);
      mp[i].key = peano_hilbert_key(ix, iy, iz, 10);
    }
  }

  // Scratch of the radix sort, released at once; it is smaller than the
  // node store that follows, so it does not raise the stage's peak.
  peano_hilbert_data *tmp =
      (peano_hilbert_data *)peano_alloc("mp scratch", sizeof(peano_hilbert_data) * n);
  sort_keys_stable(mp, tmp, NumPart);
  free(tmp);

  int moved = 0;
#pragma omp parallel for schedule(static) reduction(| : moved)
  for (int r = 0; r < NumPart; r++) {
    Id[mp[r].index] = r;
    moved |= (mp[r].index != r);
  }
  FlagReorder = moved;

  if (FlagReorder) {
    printf("Input was not in PH order, so particles need to be re-arranged.\n");
    permute_positions(Id);
  }
  free(Id);
  Id = nullptr;

  if (FlagReorder) {
    ReturnID = (int *)peano_alloc("ReturnID", sizeof(int) * n);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < NumPart; r++) ReturnID[r] = mp[r].index;
  }
  free(mp);
  mp = nullptr;
  printf("done.\n");
}

void restore_original_order(void) {
  if (FlagReorder == 0) return;
  printf("Restoring original particle order...\n");
  if (ReturnID) permute_positions(ReturnID);
  free(ReturnID);
  ReturnID = nullptr;
  printf("...done!\n");
}

// Moves every record at k to sortId[k] by walking its cycles in place;
// with_mass_quantity also carries the masses and quantities along.
static void reorder_cycles(int *sortId, bool with_mass_quantity) {
  for (int i = 0; i < NumPart; i++) {
    if (sortId[i] == i) continue;
    particle_data Psource = P[i], Psave;
    float mass_source = 0, mass_save = 0;
    float quantity_source = 0, quantity_save = 0;
    if (with_mass_quantity) {
      mass_source = Mass[i];
      quantity_source = Quantity[i];
    }
    float hsml_source = Hsml[i], hsml_save;
    int dest = sortId[i], idsave;
    for (;;) {
      Psave = P[dest];
      hsml_save = Hsml[dest];
      idsave = sortId[dest];
      P[dest] = Psource;
      Hsml[dest] = hsml_source;
      if (with_mass_quantity) {
        mass_save = Mass[dest];
        quantity_save = Quantity[dest];
        Mass[dest] = mass_source;
        Quantity[dest] = quantity_source;
      }
      sortId[dest] = dest;
      if (dest == i) break;
      Psource = Psave;
      mass_source = mass_save;
      quantity_source = quantity_save;
      hsml_source = hsml_save;
      dest = idsave;
    }
  }
}

void reorder_particles_posonly(int *sortId) { reorder_cycles(sortId, false); }

void reorder_particles(int *sortId) { reorder_cycles(sortId, true); }

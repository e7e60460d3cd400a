// The banded team deposition.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "allvars.h"
#include "deposit.h"
#include "switches.h"

// Deposition by a team in column bands. The image's columns are cut into
// bands of about equal work; one thread deposits all of a band's particles
// (their footprints cut to the band's columns), in index order, so that
// every cell receives its additions in index order: the image is the
// one-thread image bit for bit, without locks. A particle whose footprint
// spans bands sums its kernel in each. The particles are taken a chunk at
// a time, so that the band lists stay small whatever the particle count.
enum { BAND_CHUNK = 1 << 19, BAND_BINS = 1024, BANDS_PER_THREAD = 4 };

struct band_state {
  int nthreads, nbands, maxbands, nbins;
  int *xlo, *xhi;          // per particle of the chunk: clipped columns (xlo > xhi: none)
  double *cost;            // per particle of the chunk: work estimate
  double *hist;            // nthreads x nbins work per column bin
  int *bound;              // nbands + 1 first columns
  int *count;              // nthreads x nbands, then the offsets into list
  int *start;              // nbands + 1 list offsets
  int *list;               // particle indices, band by band
  int chunk;               // particles a chunk
  int capacity;            // entries of list
  double *bandwork;        // per band
};

static void band_free(band_state *b) {
  free(b->xlo);
  free(b->xhi);
  free(b->cost);
  free(b->hist);
  free(b->bound);
  free(b->count);
  free(b->start);
  free(b->list);
  free(b->bandwork);
}

static bool band_alloc(band_state *b, int nthreads) {
  memset(b, 0, sizeof *b);
  b->nthreads = nthreads;
  b->maxbands = nthreads * BANDS_PER_THREAD < Xpixels ? nthreads * BANDS_PER_THREAD : Xpixels;
  b->nbands = b->maxbands;
  b->nbins = Xpixels < BAND_BINS ? Xpixels : BAND_BINS;
  b->chunk = DepositBandChunk > 0 ? DepositBandChunk : BAND_CHUNK;
  b->capacity = 2 * b->chunk + b->maxbands;  // one particle in every band always fits
  b->xlo = (int *)MallocFunc(sizeof(int) * (size_t)b->chunk);
  b->xhi = (int *)MallocFunc(sizeof(int) * (size_t)b->chunk);
  b->cost = (double *)MallocFunc(sizeof(double) * (size_t)b->chunk);
  b->hist = (double *)MallocFunc(sizeof(double) * (size_t)nthreads * (b->nbins + 1));
  b->bound = (int *)MallocFunc(sizeof(int) * ((size_t)b->maxbands + 1));
  b->count = (int *)MallocFunc(sizeof(int) * (size_t)nthreads * b->maxbands);
  b->start = (int *)MallocFunc(sizeof(int) * ((size_t)b->maxbands + 1));
  b->list = (int *)MallocFunc(sizeof(int) * (size_t)b->capacity);
  b->bandwork = (double *)MallocFunc(sizeof(double) * (size_t)b->maxbands);
  if (b->xlo && b->xhi && b->cost && b->hist && b->bound && b->count && b->start && b->list && b->bandwork)
    return true;
  band_free(b);
  return false;
}

static inline int band_bin(const band_state *b, int col) { return (int)((long long)col * b->nbins / Xpixels); }

// The band holding column col: bound[j] <= col < bound[j + 1].
static inline int band_of(const band_state *b, int col) {
  int lo = 0, hi = b->nbands - 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (b->bound[mid] <= col)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Thread t's share [lo, hi) of n items, in order.
static inline void share(int n, int t, int nt, int *lo, int *hi) {
  *lo = (int)((long long)n * t / nt);
  *hi = (int)((long long)n * (t + 1) / nt);
}

bool deposit_banded(const map_projection *pr, const deposit_forms &forms, int nthreads, int step) {
  band_state b;
  if (!band_alloc(&b, nthreads)) return false;
  const int numPart = NumPart;
  deposit_scratch **scratch = (deposit_scratch **)MallocFunc(sizeof(deposit_scratch *) * (size_t)nthreads);
  if (!scratch) {
    band_free(&b);
    return false;
  }
  for (int t = 0; t < nthreads; t++) scratch[t] = nullptr;
  int c0 = 0;
  while (c0 < numPart) {
    int c1 = numPart - c0 < b.chunk ? numPart : c0 + b.chunk;
    // Columns and work of each particle; the work histogram. Here and below
    // share t is a loop index, not a thread's number: the runtime may give
    // fewer threads than asked for (nested or dynamic teams).
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
    for (int t = 0; t < nthreads; t++) {
      double *hist = b.hist + (size_t)t * (b.nbins + 1);  // the last: work times width
      for (int k = 0; k <= b.nbins; k++) hist[k] = 0;
      int lo, hi;
      share(c1 - c0, t, nthreads, &lo, &hi);
      for (int n = c0 + lo; n < c0 + hi; n++) {
        particle_footprint fp;
        int i = n - c0;
        b.xlo[i] = 1;
        b.xhi[i] = 0;
        if (!place_particle(n, pr, &fp) || fp.minypixF > fp.maxypixF || fp.minxpixF > fp.maxxpixF) continue;
        b.xlo[i] = fp.minxpixF;
        b.xhi[i] = fp.maxxpixF;
        // Summing the whole footprint, then depositing the clipped one.
        double nx = (double)fp.maxxpix - fp.minxpix + 1, ny = (double)fp.maxypix - fp.minypix + 1;
        double nxF = (double)fp.maxxpixF - fp.minxpixF + 1, nyF = (double)fp.maxypixF - fp.minypixF + 1;
        b.cost[i] = 8 + (nx * ny < 1e15 ? nx * ny : 1e15) + nxF * nyF;
        hist[band_bin(&b, (int)(((long long)fp.minxpixF + fp.maxxpixF) / 2))] += b.cost[i];
        hist[b.nbins] += b.cost[i] * nx;
      }
    }
    // Bands of about equal work, cut at bin edges, and (the team's size
    // allowing) four times as wide as the footprints that carry the work,
    // so that few footprints are summed in more than one band.
    double total = 0;
    for (int k = 0; k <= b.nbins; k++)
      for (int t = 1; t < nthreads; t++) b.hist[k] += b.hist[(size_t)t * (b.nbins + 1) + k];
    for (int k = 0; k < b.nbins; k++) total += b.hist[k];
    const double width = total > 0 ? b.hist[b.nbins] / total : 1.0;
    const double fit = (double)Xpixels / (4.0 * width);
    b.nbands = fit >= b.maxbands ? b.maxbands : fit <= nthreads ? nthreads : (int)fit;
    if (b.nbands > b.maxbands) b.nbands = b.maxbands;
    b.bound[0] = 0;
    double cum = 0;
    int j = 1;
    for (int k = 0; k < b.nbins && j < b.nbands; k++) {
      cum += b.hist[k];
      while (j < b.nbands && cum >= total * j / b.nbands) {
        int col = (int)(((long long)(k + 1) * Xpixels + b.nbins - 1) / b.nbins);  // first column of bin k + 1
        b.bound[j] = col > b.bound[j - 1] ? col : b.bound[j - 1];
        j++;
      }
    }
    for (; j <= b.nbands; j++) b.bound[j] = Xpixels;
    // List sizes; a chunk whose lists would overflow is shortened.
    for (;;) {
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
      for (int t = 0; t < nthreads; t++) {
        int *count = b.count + (size_t)t * b.nbands;
        for (int k = 0; k < b.nbands; k++) count[k] = 0;
        int lo, hi;
        share(c1 - c0, t, nthreads, &lo, &hi);
        for (int i = lo; i < hi; i++)
          if (b.xlo[i] <= b.xhi[i])
            for (int k = band_of(&b, b.xlo[i]), e = band_of(&b, b.xhi[i]); k <= e; k++) count[k]++;
      }
      long long entries = 0;
      for (int k = 0; k < (nthreads * b.nbands); k++) entries += b.count[k];
      if (entries <= b.capacity || c1 - c0 <= 1) break;
      c1 = c0 + (c1 - c0) / 2;  // still the chunk's first particles, so still in order
    }
    int offset = 0;
    for (int k = 0; k < b.nbands; k++) {
      b.start[k] = offset;
      b.bandwork[k] = 0;
      for (int t = 0; t < nthreads; t++) {
        int c = b.count[(size_t)t * b.nbands + k];
        b.count[(size_t)t * b.nbands + k] = offset;
        offset += c;
      }
    }
    b.start[b.nbands] = offset;
    // Lists in index order: share t follows share t-1.
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
    for (int t = 0; t < nthreads; t++) {
      int *next = b.count + (size_t)t * b.nbands;
      int lo, hi;
      share(c1 - c0, t, nthreads, &lo, &hi);
      for (int i = lo; i < hi; i++)
        if (b.xlo[i] <= b.xhi[i])
          for (int k = band_of(&b, b.xlo[i]), e = band_of(&b, b.xhi[i]); k <= e; k++) b.list[next[k]++] = c0 + i;
    }
    for (int k = 0; k < b.nbands; k++)
      for (int q = b.start[k]; q < b.start[k + 1]; q++) b.bandwork[k] += b.cost[b.list[q] - c0];
    // The chunk's progress marks, printed as its bands' work is done.
    int marks = 0;
    for (int n = c0; n < c1; n++) marks += n % step == 0;
    double chunkwork = 0, done = 0;
    for (int k = 0; k < b.nbands; k++) chunkwork += b.bandwork[k];
    int printed = 0;
#pragma omp parallel num_threads(nthreads)
    {
      const int t = omp_get_thread_num();
      if (!scratch[t] && !DepositPlain) scratch[t] = (deposit_scratch *)MallocFunc(sizeof(deposit_scratch));
#pragma omp for schedule(dynamic, 1)
      for (int k = 0; k < b.nbands; k++) {
        for (int q = b.start[k]; q < b.start[k + 1]; q++) {
          particle_footprint fp;
          if (!place_particle(b.list[q], pr, &fp)) continue;
          if (fp.minxpixF < b.bound[k]) fp.minxpixF = b.bound[k];
          if (fp.maxxpixF > b.bound[k + 1] - 1) fp.maxxpixF = b.bound[k + 1] - 1;
          deposit_footprint(&fp, scratch[t], GRID_ALONE, forms);
        }
#pragma omp critical(deposit_marks)
        {
          done += b.bandwork[k];
          int due = chunkwork > 0 ? (int)((double)marks * (done / chunkwork)) : marks;
          if (due > marks) due = marks;
          for (; printed < due; printed++) putchar('.');
          fflush(stdout);
        }
      }
    }
    for (; printed < marks; printed++) putchar('.');
    fflush(stdout);
    c0 = c1;
  }
  for (int t = 0; t < nthreads; t++) free(scratch[t]);
  free(scratch);
  band_free(&b);
  return true;
}


// The kernel-row forms, written once over a vector type: deposit_simd.cpp
// includes this once per instruction set, inside that set's target region
// and namespace, after defining the struct V of that set's operations (W
// lanes of doubles D, their W floats F, masks M). No include guard on
// purpose.

// The kernel values of W pixels: r2 = dx2 + dy2, u = sqrt(r2) / h, and the
// polynomial of u's half, lane by lane as the scalar form writes them.
static inline V::D kernel_lanes(V::D r2, V::D vh) {
  const V::D one = V::set1(1.0), half = V::set1(0.5);
  const V::D k0 = V::set1(KERNEL_CENTRE), k1 = V::set1(KERNEL_INNER), k2 = V::set1(KERNEL_OUTER);
  V::D u = V::div(V::sqrt(r2), vh);
  V::D wi = V::add(V::mul(V::mul(V::mul(V::sub(u, one), k1), u), u), k0);
  V::D om = V::sub(one, u);
  V::D wo = V::mul(V::mul(V::mul(k2, om), om), om);
  return V::blend(V::lt(u, half), wi, wo);
}

// Kernel values of n pixels of one row, every one inside the kernel.
static void kernel_row(double dx2, const double *dy2, int n, double h, double *out) {
  const V::D vdx2 = V::set1(dx2), vh = V::set1(h);
  int j = 0;
  for (; j + V::W <= n; j += V::W) V::store(out + j, kernel_lanes(V::add(vdx2, V::load(dy2 + j)), vh));
  if (j < n) V::store_n(out + j, kernel_lanes(V::add(vdx2, V::load_n(dy2 + j, n - j)), vh), n - j);
}

// One particle's deposit factors, broadcast to every lane.
struct quotient_factors {
  V::D m, mq, s, p, r, w_low;
  const row_weights *rw;
};

static inline quotient_factors factors_of(const row_weights *rw) {
  return {V::set1(rw->mass), V::set1(rw->massQuantity), V::set1(rw->sum), V::set1(rw->pixweight),
          V::set1(rw->recip),  V::set1(rw->w_low),        rw};
}

// The contributions of W pixels from their kernel values (of which the
// first k are live): mass * w / sum / pixweight and the same with the
// mass-quantity, rounded to float. Through the reciprocal (deposit_weights)
// when `by_recip`; the lanes where that could round otherwise take the
// divisions.
template <bool by_recip>
static inline void quotient_lanes(V::D wv, const double *w, int k, const quotient_factors &q, V::F *dm, V::F *dq) {
  if (!by_recip) {
    *dm = V::to_float(V::div(V::div(V::mul(q.m, wv), q.s), q.p));
    *dq = V::to_float(V::div(V::div(V::mul(q.mq, wv), q.s), q.p));
    return;
  }
  const V::D a = V::mul(V::mul(q.m, wv), q.r), b = V::mul(V::mul(q.mq, wv), q.r);
  *dm = V::to_float(a);
  *dq = V::to_float(b);
  const int bad = (V::near_half(a) | V::near_half(b) | V::bits(V::lt(wv, q.w_low))) & ((1 << k) - 1);
  if (__builtin_expect(!bad, 1)) return;
  const row_weights *rw = q.rw;
  float fm[V::W], fq[V::W];
  V::store_f_n(fm, *dm, V::W);
  V::store_f_n(fq, *dq, V::W);
  for (int l = 0; l < k; l++)
    if (bad >> l & 1) {
      fm[l] = (float)(rw->mass * w[l] / rw->sum / rw->pixweight);
      fq[l] = (float)(rw->massQuantity * w[l] / rw->sum / rw->pixweight);
    }
  *dm = V::load_f_n(fm, V::W);
  *dq = V::load_f_n(fq, V::W);
}

template <bool by_recip>
static void row_deposits_by(const double *w, int n, const row_weights *rw, float *dm, float *dq) {
  const quotient_factors q = factors_of(rw);
  for (int j = 0; j < n; j += V::W) {
    const int k = n - j < V::W ? n - j : V::W;
    V::F fm, fq;
    quotient_lanes<by_recip>(V::load_n(w + j, k), w + j, k, q, &fm, &fq);
    V::store_f_n(dm + j, fm, k);
    V::store_f_n(dq + j, fq, k);
  }
}

// One row's contributions (tests and the shared-grid ways of adding).
static void row_deposits(const double *w, int n, const row_weights *rw, float *dm, float *dq) {
  if (rw->recip == 0)
    row_deposits_by<false>(w, n, rw, dm, dq);
  else
    row_deposits_by<true>(w, n, rw, dm, dq);
}

// The normalisation sum of a footprint: row by row over its unclipped
// rows, each row's run of pixels inside the kernel in order, added one
// after the other as the plain form adds them. The rows of the clipped
// footprint keep their values and runs in the scratch when `keep`; their
// grid cells are fetched meanwhile for the deposit.
static double footprint_rows_sum(const particle_footprint *fp, deposit_scratch *s, int ny, bool keep) {
  const V::D vh = V::set1(fp->h);
  const double pos0 = fp->pos0, h2 = fp->h2;
  double sum = 0;
  for (int ix = fp->minxpix; ix <= fp->maxxpix; ix++) {
    double dx = ix + 0.5 - pos0, dx2 = dx * dx;
    int lo, hi;
    kernel_row_span(dx2, s->dy2, ny, h2, &lo, &hi);
    const bool in = ix >= fp->minxpixF && ix <= fp->maxxpixF;
    double *row = s->row;
    if (keep && in) {
      row = s->cache + (size_t)(ix - fp->minxpixF) * ny;
      s->span[ix - fp->minxpixF][0] = lo;
      s->span[ix - fp->minxpixF][1] = hi;
    }
    if (in && lo < hi) {
      const int cell = grid_cell(ix, fp->minypixF, fp->iz), n = fp->maxypixF - fp->minypixF + 1;
      for (int j = 0; j < n; j += 16) {
        __builtin_prefetch(TempMap + cell + j, 1);
        __builtin_prefetch(TempQuantity + cell + j, 1);
      }
    }
    const V::D vdx2 = V::set1(dx2);
    int j = lo;
    for (; j + V::W <= hi; j += V::W) {
      V::store(row + j, kernel_lanes(V::add(vdx2, V::load(s->dy2 + j)), vh));
      for (int l = 0; l < V::W; l++) sum += row[j + l];
    }
    if (j < hi) {
      V::store_n(row + j, kernel_lanes(V::add(vdx2, V::load_n(s->dy2 + j, hi - j)), vh), hi - j);
      for (; j < hi; j++) sum += row[j];
    }
  }
  return sum;
}

// Adds one row's contributions from its kernel values w[0..n) to the cells
// from `cell` on, each cell's one addition in float.
template <bool by_recip>
static inline void deposit_row(int ix, int cell, const double *w, int n, const quotient_factors &q, int sharing,
                               deposit_scratch *s) {
  if (sharing == GRID_ATOMIC) {
    row_deposits_by<by_recip>(w, n, q.rw, s->dm, s->dq);
    for (int j = 0; j < n; j++) add_to_cell(ix, cell + j, s->dm[j], s->dq[j], sharing);
    return;
  }
  if (sharing == GRID_COLUMN_LOCKS) lock_column(ix);
  float *map = TempMap + cell, *quant = TempQuantity + cell;
  for (int j = 0; j < n; j += V::W) {
    const int k = n - j < V::W ? n - j : V::W;
    V::F dm, dq;
    quotient_lanes<by_recip>(V::load_n(w + j, k), w + j, k, q, &dm, &dq);
    V::store_f_n(map + j, V::add_f(V::load_f_n(map + j, k), dm), k);
    V::store_f_n(quant + j, V::add_f(V::load_f_n(quant + j, k), dq), k);
  }
  if (sharing == GRID_COLUMN_LOCKS) unlock_column(ix);
}

// The deposit of a footprint over its clipped rows: each row's run of
// pixels inside the kernel, from the scratch where footprint_rows_sum kept
// it, else evaluated again.
template <bool by_recip>
static void footprint_rows_deposit_by(const particle_footprint *fp, deposit_scratch *s, int ny, bool kept,
                                      const row_weights *rw, int sharing) {
  const quotient_factors q = factors_of(rw);
  const int jF = fp->minypixF - fp->minypix, nyF = fp->maxypixF - fp->minypixF + 1;
  for (int ix = fp->minxpixF; ix <= fp->maxxpixF; ix++) {
    int lo, hi;
    const double *row = s->row;
    double dx = ix + 0.5 - fp->pos0, dx2 = dx * dx;
    if (kept) {
      row = s->cache + (size_t)(ix - fp->minxpixF) * ny;
      lo = s->span[ix - fp->minxpixF][0];
      hi = s->span[ix - fp->minxpixF][1];
    } else {
      kernel_row_span(dx2, s->dy2, ny, fp->h2, &lo, &hi);
    }
    const int a = lo > jF ? lo : jF, b = hi < jF + nyF ? hi : jF + nyF;
    if (a >= b) continue;
    if (!kept) kernel_row(dx2, s->dy2 + a, b - a, fp->h, s->row + a);
    deposit_row<by_recip>(ix, grid_cell(ix, fp->minypix + a, fp->iz), row + a, b - a, q, sharing, s);
  }
}

static void footprint_rows_deposit(const particle_footprint *fp, deposit_scratch *s, int ny, bool kept,
                                   const row_weights *rw, int sharing) {
  if (rw->recip == 0)
    footprint_rows_deposit_by<false>(fp, s, ny, kept, rw, sharing);
  else
    footprint_rows_deposit_by<true>(fp, s, ny, kept, rw, sharing);
}

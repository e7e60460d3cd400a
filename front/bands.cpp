// Per-particle passes of the MPI images: the columns each footprint may touch
// (with the work they carry, spread over the image's columns), and the rows
// each band of columns is sent, grouped band by band.
#include <algorithm>

#include "blocks.h"

using namespace vtxf;

namespace {

// Columns a footprint may touch, one of slack on each side, in double as the
// numpy form computes them; false when it cannot touch the image at all.
struct Columns {
  bool ok;
  int32_t first, last;
  double work;
};

struct BandView {
  double near, far, tol, cap, x0, y0, pixel, tan2, half;
  int64_t nx, ny;
  int flip;
};

inline Columns columns_of(const float *q, const vtxf_frame &f, float h, const BandView &v) {
  double z, u, w;
  project_one(q, f, z, u, w);
  // Own pixel at the particle's depth: the image's, or 2 tan zeta / nx in perspective.
  const double own = v.tan2 != 0 ? (z > 0 ? v.tan2 * z / static_cast<double>(v.nx) : 0.0)
                                 : v.pixel;
  Columns c{false, 0, 0, 0.0};
  if (!(z >= v.near - v.tol && z <= v.far + v.tol && own > 0)) return c;
  const double r = np_min(np_max(static_cast<double>(h), v.half * own), v.cap);
  const double hp = r / own;
  const double px = (u - v.x0) / v.pixel;
  const double py = (w - v.y0) / v.pixel;
  if (!(px + hp >= -1 && px - hp <= static_cast<double>(v.nx) + 1 && py + hp >= -1 &&
        py - hp <= static_cast<double>(v.ny) + 1))
    return c;
  if (!(std::isfinite(px) && std::isfinite(py) && std::isfinite(hp))) return c;
  const double top = static_cast<double>(v.nx - 1);
  const double first = std::min(std::max(std::floor(px - hp + 0.5) - 1, 0.0), top);
  const double last = std::min(std::max(std::floor(px + hp - 0.5) + 1, 0.0), top);
  c.ok = true;
  c.first = static_cast<int32_t>(first);
  c.last = static_cast<int32_t>(last);
  if (v.flip) {  // the library's columns run against the picture's
    const int32_t f = c.first;
    c.first = static_cast<int32_t>(v.nx - 1) - c.last;
    c.last = static_cast<int32_t>(v.nx - 1) - f;
  }
  c.work = (2 * hp + 1) * (2 * hp + 1);
  return c;
}

// The band holding column `col`: cuts[b] <= col < cuts[b + 1].
inline int64_t band_of(const int64_t *cuts, int64_t nb, int64_t col) {
  return std::upper_bound(cuts, cuts + nb + 1, col) - cuts - 1;
}

// band_of by a table over the columns cuts[0]..cuts[nb]: footprints come in
// no particular order of columns, and the search's branches were mispredicted
// for most of them.
class BandTable {
 public:
  BandTable(const int64_t *cuts, int64_t nb) : cuts_(cuts), nb_(nb), lo_(cuts[0]) {
    const int64_t width = cuts[nb] - cuts[0] + 1;
    if (width > 0 && width <= (int64_t(1) << 26)) {
      band_.resize(static_cast<size_t>(width));
      for (int64_t c = 0; c < width; c++) band_[c] = band_of(cuts, nb, lo_ + c);
    }
  }
  int64_t operator()(int64_t col) const {
    const uint64_t at = static_cast<uint64_t>(col - lo_);
    return at < band_.size() ? band_[at] : band_of(cuts_, nb_, col);
  }

 private:
  const int64_t *cuts_;
  int64_t nb_, lo_;
  std::vector<int64_t> band_;
};

}  // namespace

extern "C" {

// Positions p as the camera frame f sees them: first/last (-1 where the footprint cannot touch the image), each footprint's
// work and, in column_work (nx, added to), the work spread evenly over its
// columns: per block, then the blocks in order, so any team gives the same sums.
void vtxf_band_columns(const float *p, const vtxf_frame *f, const float *h, int64_t n,
                       const double params[9], int64_t nx, int64_t ny, int flip, int32_t *first,
                       int32_t *last, double *work, double *column_work, int threads) {
  const BandView v{params[0], params[1], params[2], params[3], params[4], params[5],
                   params[6], params[7], params[8], nx, ny, flip};
  const int64_t nb = block_count(n);
  std::vector<double> spread(static_cast<size_t>(nb * (nx + 1)), 0.0);
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    double *s = spread.data() + b * (nx + 1);
    for (int64_t i = lo; i < hi; i++) {
      const Columns c = columns_of(p + 3 * i, *f, h[i], v);
      first[i] = c.ok ? c.first : -1;
      last[i] = c.ok ? c.last : -1;
      work[i] = c.work;
      if (c.ok) {
        const double share = c.work / static_cast<double>(c.last - c.first + 1);
        s[c.first] += share;
        s[c.last + 1] -= share;
      }
    }
  });
  std::vector<double> diff(static_cast<size_t>(nx + 1), 0.0);
  for (int64_t b = 0; b < nb; b++)
    for (int64_t x = 0; x <= nx; x++) diff[x] += spread[b * (nx + 1) + x];
  double run = 0.0;
  for (int64_t x = 0; x < nx; x++) {
    run += diff[x];
    column_work[x] += run;
  }
}

// Rows sent to each of nb bands (cuts: nb + 1 column boundaries): a footprint
// from column first to last goes to every band it meets. rows == nullptr:
// counts[b] and work_of[b] (the rows' work summed) only. Else rows holds the
// row indices band by band, in row order within each (counts as returned by
// the counting call). Returns 0, or -1 when the counts do not match.
int vtxf_band_rows(const int32_t *first, const int32_t *last, const double *work, int64_t n,
                   const int64_t *cuts, int64_t nb, int64_t *counts, double *work_of,
                   int64_t *rows, int threads) {
  const int64_t nblk = block_count(n);
  const BandTable band_at(cuts, nb);
  std::vector<int64_t> per(static_cast<size_t>(nblk * nb), 0);
  std::vector<double> wper(static_cast<size_t>(nblk * nb), 0.0);
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    // Counted apart from the other blocks' (a few bands share a cache line
    // with the next block's), then stored once.
    std::vector<int64_t> c(static_cast<size_t>(nb), 0);
    std::vector<double> w(static_cast<size_t>(nb), 0.0);
    for (int64_t i = lo; i < hi; i++) {
      if (first[i] < 0) continue;
      const int64_t b0 = band_at(first[i]), b1 = band_at(last[i]);
      for (int64_t k = b0; k <= b1; k++) {
        c[k]++;
        w[k] += work[i];
      }
    }
    std::copy(c.begin(), c.end(), per.begin() + b * nb);
    std::copy(w.begin(), w.end(), wper.begin() + b * nb);
  });
  if (rows == nullptr) {
    for (int64_t k = 0; k < nb; k++) {
      counts[k] = 0;
      work_of[k] = 0.0;
    }
    for (int64_t b = 0; b < nblk; b++)
      for (int64_t k = 0; k < nb; k++) {
        counts[k] += per[b * nb + k];
        work_of[k] += wper[b * nb + k];
      }
    return 0;
  }
  // Where each block's rows of each band start.
  std::vector<int64_t> start(static_cast<size_t>(nblk * nb));
  int64_t at = 0;
  for (int64_t k = 0; k < nb; k++) {
    int64_t sum = 0;
    for (int64_t b = 0; b < nblk; b++) {
      start[b * nb + k] = at;
      at += per[b * nb + k];
      sum += per[b * nb + k];
    }
    if (sum != counts[k]) return -1;
  }
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    std::vector<int64_t> cur(start.begin() + b * nb, start.begin() + (b + 1) * nb);
    for (int64_t i = lo; i < hi; i++) {
      if (first[i] < 0) continue;
      const int64_t b0 = band_at(first[i]), b1 = band_at(last[i]);
      for (int64_t k = b0; k <= b1; k++) rows[cur[k]++] = i;
    }
  });
  return 0;
}

}  // extern "C"

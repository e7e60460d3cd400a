// A periodic box for the neighbour search: wrapping into the cell, ghost
// copies across the faces, which first results are exact, the images a
// second search needs and the nearest-image arrangements of a third.
#include "marks.h"

using namespace vtxf;

namespace {

// The 26 shifts to the neighbouring cells, x slowest, as the package lists them.
struct Neighbours {
  int8_t s[26][3];
  Neighbours() {
    int k = 0;
    for (int a = -1; a <= 1; a++)
      for (int b = -1; b <= 1; b++)
        for (int c = -1; c <= 1; c++)
          if (a || b || c) s[k][0] = a, s[k][1] = b, s[k][2] = c, k++;
  }
};
const Neighbours kNeighbours;

// The ghost shifts of each combination of faces a particle is near: bit a
// of the index for the low face of axis a (a copy one period up), bit 3 + a
// for the high face (one down); the copies combine across edges and corners.
struct GhostTable {
  uint64_t bits[64];
  GhostTable() {
    for (int near = 0; near < 64; near++) {
      bits[near] = 0;
      for (int k = 0; k < 26; k++) {
        bool ok = true;
        for (int a = 0; a < 3; a++) {
          const int s = kNeighbours.s[k][a];
          ok = ok && (s > 0 ? (near >> a) & 1 : s < 0 ? (near >> (3 + a)) & 1 : true);
        }
        if (ok) bits[near] |= uint64_t(1) << k;
      }
    }
  }
};
const GhostTable kGhostTable;

// Bits of the ghost shifts a particle gets: near the low face (x < m) a copy
// one period up, near the high face (x >= L - m) one down. A lookup, not a
// test of the 26 shifts: most particles are near no face.
inline int near_faces(const float *q, const double L[3], const double m[3]) {
  int near = 0;
  for (int a = 0; a < 3; a++) {
    const double x = q[a];
    near |= int(x < m[a]) << a;
    near |= int(x >= L[a] - m[a]) << (3 + a);
  }
  return near;
}

inline uint64_t ghost_shifts(const float *q, const double L[3], const double m[3]) {
  return kGhostTable.bits[near_faces(q, L, m)];
}

// A coordinate outside [0, L) moved in by whole periods: the remainder in
// double, never the period itself, at most below.
inline float wrapped(float x, double L, float below) {
  if (!(x < 0 || static_cast<double>(x) >= L)) return x;
  double w = np_mod(static_cast<double>(x), L);
  if (w >= L) w = 0.0;
  return np_min(static_cast<float>(w), below);
}

// Coordinates x wrapped into q (kept out of the passes' loops: rarely taken).
__attribute__((noinline)) void wrap_into(const float *x, const double L[3], const float below[3],
                                         float q[3]) {
  for (int a = 0; a < 3; a++) q[a] = wrapped(x[a], L[a], below[a]);
}

inline bool inside(const float *x, const double L[3]) {
  return (x[0] >= 0) & (static_cast<double>(x[0]) < L[0]) & (x[1] >= 0) &
         (static_cast<double>(x[1]) < L[1]) & (x[2] >= 0) & (static_cast<double>(x[2]) < L[2]);
}

// Particle i's coordinates in the cell: its own when `below` is NULL (they
// lie inside already) or they lie inside, else wrapped into q.
inline const float *in_cell(const float *p, int64_t i, const double L[3], const float *below,
                            float q[3]) {
  const float *x = p + 3 * i;
  if (!below || inside(x, L)) return x;
  wrap_into(x, L, below, q);
  return q;
}

// in_cell and the particle's ghost shifts there. Only a particle near a
// face can lie outside (x < 0 lies below the margin, x >= L above L minus
// it): the others, most of them, need no test of their own.
inline const float *ghosts_in_cell(const float *p, int64_t i, const double L[3], const double m[3],
                                   const float *below, float q[3], uint64_t &bits) {
  const float *x = p + 3 * i;
  const int near = near_faces(x, L, m);
  if (__builtin_expect(near != 0, 0) && below && !inside(x, L)) {
    wrap_into(x, L, below, q);
    bits = ghost_shifts(q, L, m);
    return q;
  }
  bits = kGhostTable.bits[near];
  return x;
}

// A coordinate moved by whole periods, in double, stored as float.
inline float moved(float x, double shift, double L) {
  return static_cast<float>(static_cast<double>(x) + shift * L);
}

// Shifts of `shifts` (ns x 3) whose copy of q lies in box [lo, hi], tested
// against the box moved back by the shift, and covered by the grid.
// The second search's test of a particle's copies under shifts in {-1, 0, 1}
// (ns of them, at most 27): each shift's copy in the box [lo, hi] (tested
// against the box moved back by the shift) and in a covered cell of the
// grid. Each axis and shift value is tested once per particle.
struct Cover {
  const uint8_t *covered;
  int64_t n[3];
  double lo[3], cell;
  const double *L, *box;
  int which[27];  // the category of shift (t0, t1, t2) at (t0 + 1) * 9 + (t1 + 1) * 3 + t2 + 1, or -1
  // Whether any cell of each column (x, y) is covered: few are (a grid about
  // a thin layer of particles), and this small table, unlike the grid, stays
  // in the nearest cache, so most particles are let go before the grid.
  std::vector<uint8_t> column;

  Cover(const uint8_t *covered_, const int64_t cells[3], const double grid[4], const double *L_,
        const double *box_, const int8_t *shifts, int ns)
      : covered(covered_), n{cells[0], cells[1], cells[2]}, lo{grid[0], grid[1], grid[2]},
        cell(grid[3]), L(L_), box(box_), column(static_cast<size_t>(cells[0] * cells[1]), 0) {
    for (int &w : which) w = -1;
    for (int k = ns - 1; k >= 0; k--) {
      const int8_t *s = shifts + 3 * k;
      which[(s[0] + 1) * 9 + (s[1] + 1) * 3 + s[2] + 1] = k;
    }
    for (int64_t c = 0; c < n[0] * n[1]; c++)
      column[c] = std::memchr(covered + c * n[2], 1, static_cast<size_t>(n[2])) != nullptr;
  }

  uint64_t operator()(const float *q) const {
    int in[3][3], count[3];  // per axis, the shift values whose copy is in the box and the grid
    int64_t at[3][3];        // and the grid cell there
    for (int a = 0; a < 3; a++) {
      if (a == 2) {
        bool any = false;
        for (int i0 = 0; i0 < count[0]; i0++)
          for (int i1 = 0; i1 < count[1]; i1++) any = any || column[at[0][i0] * n[1] + at[1][i1]];
        if (!any) return 0;
      }
      const double x = q[a];
      count[a] = 0;
      for (int t = -1; t <= 1; t++) {
        if (!(x >= box[a] - t * L[a] && x <= box[3 + a] - t * L[a])) continue;
        // floor(y) lies in [0, n) exactly when y does; there it is y truncated.
        const double y = (x + t * L[a] - lo[a]) / cell;
        if (!(y >= 0 && y < static_cast<double>(n[a]))) continue;
        in[a][count[a]] = t;
        at[a][count[a]++] = static_cast<int64_t>(y);
      }
      if (!count[a]) return 0;
    }
    uint64_t bits = 0;
    for (int i0 = 0; i0 < count[0]; i0++) {
      for (int i1 = 0; i1 < count[1]; i1++) {
        for (int i2 = 0; i2 < count[2]; i2++) {
          // Whether a cell is covered is as good as random: no branch on it.
          const int k = which[(in[0][i0] + 1) * 9 + (in[1][i1] + 1) * 3 + in[2][i2] + 1];
          const uint64_t hit = (k >= 0) & (covered[(at[0][i0] * n[1] + at[1][i1]) * n[2] + at[2][i2]] != 0);
          bits |= hit << (k & 63);
        }
      }
    }
    return bits;
  }
};

}  // namespace

extern "C" {

// out[0]: coordinates outside [0, L); out[1]: particles more than one period
// outside on some axis.
void vtxf_wrap_scan(const float *p, int64_t n, const double L[3], int threads, int64_t out[2]) {
  const int64_t nb = block_count(n);
  std::vector<int64_t> part(static_cast<size_t>(2 * nb));
  for_light_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t outside = 0, far = 0;
    for (int64_t i = lo; i < hi; i++) {
      bool f = false;
      for (int a = 0; a < 3; a++) {
        const float x = p[3 * i + a];
        const double d = x;
        outside += x < 0 || d >= L[a];
        f = f || d < -L[a] || d >= 2 * L[a];
      }
      far += f;
    }
    part[2 * b] = outside;
    part[2 * b + 1] = far;
  });
  out[0] = out[1] = 0;
  for (int64_t b = 0; b < nb; b++) out[0] += part[2 * b], out[1] += part[2 * b + 1];
}

// out = p with every coordinate outside [0, L) moved in by whole periods:
// the remainder in double, never the period itself, at most below[a].
void vtxf_wrap(const float *p, int64_t n, const double L[3], const float below[3], float *out,
               int threads) {
  for_light_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      float q[3];
      std::memcpy(out + 3 * i, in_cell(p, i, L, below, q), 3 * sizeof(float));
    }
  });
}

// Ghosts within margin m[a] of the faces: categories are the 26 shifts.
// below (may be NULL): the particles are wrapped into the cell on the way,
// as vtxf_wrap does, and the ghosts are those of their wrapped positions.
int64_t vtxf_ghosts_count(const float *p, int64_t n, const double L[3], const double m[3],
                          const float *below, int64_t *counts, int threads) {
  return select_count(n, 26, threads, counts, [&](int64_t i, bool) {
    float q[3];
    uint64_t bits;
    ghosts_in_cell(p, i, L, m, below, q, bits);
    return bits;
  });
}

// index, shift (k x 3) and pts (k x 3, the moved positions) may each be NULL;
// so may head (n x 3), where the particles themselves are copied in the same
// pass (the search's array holds them followed by their ghosts), wrapped
// with `below` as in vtxf_ghosts_count.
int vtxf_ghosts_fill(const float *p, int64_t n, const double L[3], const double m[3],
                     const float *below, const int64_t *counts, int64_t *index, int8_t *shift,
                     float *pts, float *head, int threads) {
  return select_fill(
      n, 26, threads, counts,
      [&](int64_t i, bool) {
        float q[3];
        uint64_t bits;
        const float *x = ghosts_in_cell(p, i, L, m, below, q, bits);
        if (head) std::memcpy(head + 3 * i, x, 3 * sizeof(float));
        return bits;
      },
      [&](int64_t i, int k, int64_t j) {
        const int8_t *s = kNeighbours.s[k];
        float w[3];
        const float *q = in_cell(p, i, L, below, w);  // again for the few with ghosts
        if (index) index[j] = i;
        for (int a = 0; a < 3; a++) {
          if (shift) shift[3 * j + a] = s[a];
          if (pts) pts[3 * j + a] = moved(q[a], s[a], L[a]);
        }
      });
}

// out[j] = p[index[j]] + shift[j] * L.
void vtxf_shifted(const float *p, const double L[3], const int64_t *index, const int8_t *shift,
                  int64_t k, float *out, int threads) {
  for_blocks(k, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t j = lo; j < hi; j++) {
      for (int a = 0; a < 3; a++) out[3 * j + a] = moved(p[3 * index[j] + a], shift[3 * j + a], L[a]);
    }
  });
}

// First search's results: bounds = (margin, slack, distinct, cap) in float.
// A wanted length (given NULL, or given 0) capped at cap is exact below
// min(margin + face distance - slack, distinct), or when capped with the cap
// below that. The count writes the exact ones to h and restores the given
// ones, marking which are left in `left` (a bit a particle, kMarkWords
// words a block) for the fill, which lists them. Few are ever left: a bit,
// not a word, per particle, and the fill reads only the blocks that have any.
}  // extern "C"

namespace {

// numpy's minimum in the float lanes (np_min without the trip through
// integer registers), so that the acceptance's loop vectorises.
inline float lane_min(float a, float b) { return (a <= b || a != a) ? a : b; }

// One run of at most 64 particles from `lo`: exact results written to h,
// the given lengths restored; bit k of the word set for particle lo + k left.
template <bool kGiven>
inline uint64_t accept_run(const float *__restrict p, float *__restrict h,
                           const float *__restrict given, int64_t lo, int64_t end,
                           const float L[3], float m, float slack, float distinct, float cap) {
  const float l0 = L[0], l1 = L[1], l2 = L[2];
  uint8_t stays[64];
  for (int64_t i = lo; i < end; i++) {
    const float *q = p + 3 * i;
    float d = lane_min(q[0], l0 - q[0]);
    d = lane_min(d, lane_min(q[1], l1 - q[1]));
    d = lane_min(d, lane_min(q[2], l2 - q[2]));
    const float c = lane_min(h[i], cap);
    const float bound = lane_min((m + d) - slack, distinct);
    const bool exact = (c < bound) | ((c >= cap) & (cap < bound));
    const bool wanted = !kGiven || given[i] == 0;
    h[i] = wanted ? (exact ? c : h[i]) : given[i];
    stays[i - lo] = wanted & !exact;
  }
  uint64_t word = 0;
  for (int64_t k = 0; k < end - lo; k++) word |= uint64_t(stays[k]) << k;
  return word;
}

}  // namespace

extern "C" {

int64_t vtxf_accept_count(const float *p, float *h, const float *given, int64_t n,
                          const float L[3], const float bounds[4], int64_t *counts, uint64_t *left,
                          int threads) {
  const float m = bounds[0], slack = bounds[1], distinct = bounds[2], cap = bounds[3];
  const float box[3] = {L[0], L[1], L[2]};
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    uint64_t *words = left + b * kMarkWords;
    int64_t count = 0;
    for (int64_t w = lo; w < hi; w += 64) {
      const int64_t end = w + 64 < hi ? w + 64 : hi;
      const uint64_t word = given ? accept_run<true>(p, h, given, w, end, box, m, slack, distinct, cap)
                                  : accept_run<false>(p, h, given, w, end, box, m, slack, distinct, cap);
      words[(w - lo) / 64] = word;
      count += __builtin_popcountll(word);
    }
    counts[b] = count;
  });
  int64_t total = 0;
  for (int64_t b = 0; b < block_count(n); b++) total += counts[b];
  return total;
}

int vtxf_accept_fill(const float *h, int64_t n, float cap, const int64_t *counts,
                     const uint64_t *left, int64_t *todo, float *out, int threads) {
  return marked_fill(
      n, 1, threads, counts, left, [](int64_t) -> uint64_t { return 1; },
      [&](int64_t i, int, int64_t j) {
        todo[j] = i;
        out[j] = np_min(h[i], cap);
      },
      [](int64_t, int64_t) {});
}

// Second search's images: for each of the ns shifts (categories), the
// particles whose copy lies in box (lo[3], hi[3]) and in a covered cell of
// the grid (cells[3] cells of side grid[3] from grid[0..2]).
int64_t vtxf_cover_count(const float *p, int64_t n, const double L[3], const int8_t *shifts,
                         int ns, const double box[6], const uint8_t *covered,
                         const int64_t cells[3], const double grid[4], int64_t *counts,
                         uint64_t *left, int threads) {
  const Cover cover(covered, cells, grid, L, box, shifts, ns);
  return marked_count(n, ns, threads, counts, left, [&](int64_t i) { return cover(p + 3 * i); });
}

// The particles marked in `left` tested again (they are few): their images
// by shift, then by particle.
int vtxf_cover_fill(const float *p, int64_t n, const double L[3], const int8_t *shifts, int ns,
                    const double box[6], const uint8_t *covered, const int64_t cells[3],
                    const double grid[4], const uint64_t *left, const int64_t *counts,
                    int64_t *index, int8_t *shift, float *pts, int threads) {
  const Cover cover(covered, cells, grid, L, box, shifts, ns);
  return marked_fill(
      n, ns, threads, counts, left, [&](int64_t i) { return cover(p + 3 * i); },
      [&](int64_t i, int k, int64_t j) {
        const int8_t *s = shifts + 3 * k;
        index[j] = i;
        for (int a = 0; a < 3; a++) {
          shift[3 * j + a] = s[a];
          pts[3 * j + a] = moved(p[3 * i + a], s[a], L[a]);
        }
      },
      [](int64_t, int64_t) {});
}

// The second search's grid: covered[i][j][k] (cells[3] cells) is 1 where one
// of the m boxes [first, last) (cell indices, the end excluded) reaches.
// +-1 at each box's eight corners, then running sums along the three axes
// (integers: exact in any order), as the package's plain form does.
int vtxf_cover_grid(const int64_t *first, const int64_t *last, int64_t m, const int64_t cells[3],
                    uint8_t *covered, int threads) {
  const int64_t n0 = cells[0] + 1, n1 = cells[1] + 1, n2 = cells[2] + 1;
  std::vector<uint32_t> d(static_cast<size_t>(n0 * n1 * n2), 0);  // wraps as int32 would
  for (int64_t i = 0; i < m; i++) {
    const int64_t *f = first + 3 * i, *l = last + 3 * i;
    for (int c = 0; c < 8; c++) {
      const int64_t x = c & 4 ? l[0] : f[0], y = c & 2 ? l[1] : f[1], z = c & 1 ? l[2] : f[2];
      const bool odd = __builtin_popcount(c) & 1;
      d[(x * n1 + y) * n2 + z] += odd ? uint32_t(-1) : 1u;
    }
  }
  const int team_size = threads > 0 ? threads : omp_get_max_threads();
  const int t0 = n0 * n1 * n2 > (1 << 16) ? team_size : 1;
  uint32_t *g = d.data();
#pragma omp parallel num_threads(t0)
  {
    // Along z, then y, plane by plane; then along x, column block by block.
#pragma omp for schedule(static)
    for (int64_t x = 0; x < n0; x++) {
      uint32_t *plane = g + x * n1 * n2;
      for (int64_t y = 0; y < n1; y++) {
        uint32_t *row = plane + y * n2;
        for (int64_t z = 1; z < n2; z++) row[z] += row[z - 1];
        if (y)
          for (int64_t z = 0; z < n2; z++) row[z] += row[z - n2];
      }
    }
#pragma omp for schedule(static)
    for (int64_t y = 0; y < n1; y++) {
      for (int64_t x = 1; x < n0; x++) {
        uint32_t *row = g + (x * n1 + y) * n2;
        for (int64_t z = 0; z < n2; z++) row[z] += row[z - n1 * n2];
      }
    }
#pragma omp for schedule(static)
    for (int64_t x = 0; x < n0 - 1; x++) {
      for (int64_t y = 0; y < n1 - 1; y++) {
        const uint32_t *row = g + (x * n1 + y) * n2;
        uint8_t *out = covered + (x * cells[1] + y) * cells[2];
        for (int64_t z = 0; z < n2 - 1; z++) out[z] = static_cast<int32_t>(row[z]) > 0;
      }
    }
  }
  return 0;
}

// Every particle at its nearest image to particle `who`, moved so that `who`
// lies at `centre`.
void vtxf_around(const float *p, int64_t n, const double L[3], int64_t who,
                 const double centre[3], float *out, int threads) {
  const double x[3] = {p[3 * who], p[3 * who + 1], p[3 * who + 2]};
  for_blocks(n, threads, [&](int64_t, int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      for (int a = 0; a < 3; a++) {
        const double half = L[a] / 2;
        const double d = i == who ? 0.0
                                  : np_mod((static_cast<double>(p[3 * i + a]) - x[a]) + half, L[a]) - half;
        out[3 * i + a] = static_cast<float>(centre[a] + d);
      }
    }
  });
}

}  // extern "C"

// Which positions lie in any of a set of balls: the particles a second
// search of the MPI lengths needs are those within the balls of the particles
// it settles, far fewer than the boxes that hold those balls.
#include <cmath>
#include <vector>

#include "blocks.h"

using namespace vtxf;

extern "C" {

// hit[i] = 1 where position i lies in a ball: |p_i - centre[j]|^2 <= reach[j]^2
// in double for some j, else 0. The balls come in groups (rows start[g] to
// start[g+1] of centre and reach), each inside its closed box glo[g]..ghi[g].
// Runs of kRun positions take the balls of the groups whose box meets the
// run's bounding box, and of those the balls whose cube does; each stretch of
// kSub positions in the run is tested only against those whose cube meets its
// own bounding box, so that many balls cost little where positions follow the
// curve.
void vtxf_in_balls(const float *p, int64_t n, const double *centre, const double *reach,
                   const int64_t *start, int ngroup, const double *glo, const double *ghi,
                   uint8_t *hit, int threads) {
  constexpr int64_t kRun = 256, kSub = 32;
  auto bounds_of = [&](int64_t r0, int64_t r1, double bl[3], double bh[3]) {
    for (int k = 0; k < 3; k++) bl[k] = INFINITY, bh[k] = -INFINITY;
    for (int64_t i = r0; i < r1; i++)
      for (int k = 0; k < 3; k++) {
        const double x = p[3 * i + k];  // NaN passes neither test
        if (x < bl[k]) bl[k] = x;
        if (x > bh[k]) bh[k] = x;
      }
  };
  auto meets = [](const double *c, double r, const double bl[3], const double bh[3]) {
    return c[0] - r <= bh[0] && c[0] + r >= bl[0] && c[1] - r <= bh[1] && c[1] + r >= bl[1] &&
           c[2] - r <= bh[2] && c[2] + r >= bl[2];
  };
  for_blocks(n, threads, [&](int64_t, int64_t a, int64_t b) {
    std::vector<int64_t> near, closer;
    for (int64_t r0 = a; r0 < b; r0 += kRun) {
      const int64_t r1 = r0 + kRun < b ? r0 + kRun : b;
      double bl[3], bh[3];
      bounds_of(r0, r1, bl, bh);
      near.clear();
      for (int g = 0; g < ngroup; g++) {
        const double *l = glo + 3 * g, *h = ghi + 3 * g;
        if (!(l[0] <= bh[0] && h[0] >= bl[0] && l[1] <= bh[1] && h[1] >= bl[1] &&
              l[2] <= bh[2] && h[2] >= bl[2]))
          continue;
        for (int64_t j = start[g]; j < start[g + 1]; j++)
          if (meets(centre + 3 * j, reach[j], bl, bh)) near.push_back(j);
      }
      for (int64_t s0 = r0; s0 < r1; s0 += kSub) {
        const int64_t s1 = s0 + kSub < r1 ? s0 + kSub : r1;
        closer.clear();
        if (!near.empty()) {
          bounds_of(s0, s1, bl, bh);
          for (const int64_t j : near)
            if (meets(centre + 3 * j, reach[j], bl, bh)) closer.push_back(j);
        }
        for (int64_t i = s0; i < s1; i++) {
          const double x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
          uint8_t in = 0;
          for (size_t m = 0; m < closer.size() && !in; m++) {
            const double *c = centre + 3 * closer[m], r = reach[closer[m]];
            const double dx = x - c[0], dy = y - c[1], dz = z - c[2];
            in = dx * dx + dy * dy + dz * dz <= r * r;
          }
          hit[i] = in;
        }
      }
    }
  });
}

}  // extern "C"

// Exact sums of doubles: a fixed-point accumulator wide enough for every finite
// double, so that a sum is the same whatever the order of its terms, the blocks
// they fall in, the threads or the MPI ranks that add them. The caller rounds
// the exact total once (in Python, whose int to float division rounds
// correctly).
#include <cstring>

#include "blocks.h"

using namespace vtxf;

namespace {

// Limb i weighs 2^(32 i + kLow); the smallest subnormal is 2^-1074 and the
// largest double below 2^1024, so 68 limbs of 32 bits hold any one of them
// with room for carries.
constexpr int kLimbs = 68;
constexpr int kLow = -1088;

struct Accumulator {
  int64_t limb[kLimbs];
  int64_t nonfinite[3];  // NaN, +inf, -inf
};

// Carries out of every limb but the top one, which keeps the sign: limbs then
// lie in [0, 2^32) and room is left for 2^31 more terms.
void normalise(int64_t *limb) {
  for (int i = 0; i + 1 < kLimbs; i++) {
    const int64_t carry = limb[i] >> 32;  // arithmetic: floor division
    limb[i] -= carry * (int64_t(1) << 32);
    limb[i + 1] += carry;
  }
}

// x = m 2^e with |m| < 2^53 (the sign in m), spread over three limbs.
inline void add(Accumulator &acc, double x) {
  if (!std::isfinite(x)) {
    acc.nonfinite[std::isnan(x) ? 0 : x > 0 ? 1 : 2]++;
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
  int e;
  if (biased == 0) {
    e = -1074;  // subnormal (or zero)
  } else {
    mant |= uint64_t(1) << 52;
    e = biased - 1075;
  }
  if (mant == 0) return;
  const int shift = e - kLow;
  const int i = shift >> 5;
  const unsigned __int128 wide = static_cast<unsigned __int128>(mant) << (shift & 31);
  const int64_t parts[3] = {static_cast<int64_t>(static_cast<uint64_t>(wide) & 0xffffffffu),
                            static_cast<int64_t>(static_cast<uint64_t>(wide >> 32) & 0xffffffffu),
                            static_cast<int64_t>(static_cast<uint64_t>(wide >> 64))};
  const bool negative = bits >> 63;
  for (int k = 0; k < 3; k++) acc.limb[i + k] += negative ? -parts[k] : parts[k];
}

}  // namespace

extern "C" {

int vtxf_sum_limbs(void) { return kLimbs; }
int vtxf_sum_low_exponent(void) { return kLow; }

// Adds a[i] (where `where` is null or nonzero) into `limbs` (vtxf_sum_limbs()
// of them, normalised on return, so that sums of many such results over int64
// stay exact) and counts NaN, +inf and -inf into nonfinite[0..2].
void vtxf_exact_sum(const double *a, int64_t n, const uint8_t *where, int64_t *limbs,
                    int64_t nonfinite[3], int threads) {
  const int64_t nb = block_count(n);
  std::vector<Accumulator> part(static_cast<size_t>(nb));
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    Accumulator &acc = part[b];
    std::memset(&acc, 0, sizeof acc);
    for (int64_t i = lo; i < hi; i++) {
      if (!where || where[i]) add(acc, a[i]);
    }
    normalise(acc.limb);
  });
  std::memset(limbs, 0, sizeof(int64_t) * kLimbs);
  std::memset(nonfinite, 0, sizeof(int64_t) * 3);
  // Integer additions: exact in any order. A block adds below 2^32 to a limb, so
  // normalising every 2^30 blocks keeps every limb far from overflow.
  for (int64_t b = 0; b < nb; b++) {
    for (int k = 0; k < kLimbs; k++) limbs[k] += part[b].limb[k];
    for (int k = 0; k < 3; k++) nonfinite[k] += part[b].nonfinite[k];
    if ((b & ((int64_t(1) << 30) - 1)) == (int64_t(1) << 30) - 1) normalise(limbs);
  }
  normalise(limbs);
}

}  // extern "C"

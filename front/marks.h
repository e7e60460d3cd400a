// Selections that choose few particles: the count marks the chosen ones a
// bit a particle (not a word of their categories, which would cost a write
// and a read of four bytes a particle for a few hundredths of them), and
// the fill tests the marked ones again.
#ifndef VANTORIX_FRONT_MARKS_H
#define VANTORIX_FRONT_MARKS_H

#include "blocks.h"

namespace vtxf {

// Words of marks a block takes.
constexpr int64_t kMarkWords = kBlock / 64;

// counts[block][category] as select_count makes them from pred(i) (the
// categories as bits); bit i - w of word marks[...] set where any.
template <class Pred>
int64_t marked_count(int64_t n, int ncat, int threads, int64_t *counts, uint64_t *marks,
                     Pred &&pred) {
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    int64_t *c = counts + b * ncat;
    for (int k = 0; k < ncat; k++) c[k] = 0;
    uint64_t *words = marks + b * kMarkWords;
    for (int64_t w = lo; w < hi; w += 64) {
      const int64_t end = w + 64 < hi ? w + 64 : hi;
      uint64_t word = 0;
      for (int64_t i = w; i < end; i++) {
        const uint64_t bits = pred(i);
        word |= uint64_t(bits != 0) << (i - w);
        for (uint64_t m = bits; m; m &= m - 1) c[__builtin_ctzll(m)]++;
      }
      words[(w - lo) / 64] = word;
    }
  });
  int64_t total = 0;
  for (int64_t k = 0; k < block_count(n) * ncat; k++) total += counts[k];
  return total;
}

// select_fill over the marked particles alone: pred(i) again for each, and
// emit(i, category, slot), slots category by category, particles in order
// within each. block(lo, hi) first for every block (work of the same pass
// over all particles; a no-op where none). -1 if the counts came out other.
template <class Pred, class Emit, class Block>
int marked_fill(int64_t n, int ncat, int threads, const int64_t *counts, const uint64_t *marks,
                Pred &&pred, Emit &&emit, Block &&block) {
  const std::vector<int64_t> start = slot_starts(n, ncat, counts);
  int bad = 0;
  for_blocks(n, threads, [&](int64_t b, int64_t lo, int64_t hi) {
    block(lo, hi);
    BlockSlots slots(start, counts, b, ncat);
    if (slots.empty()) return;
    for (int64_t w = lo; w < hi; w += 64) {
      for (uint64_t bits = marks[b * kMarkWords + (w - lo) / 64]; bits; bits &= bits - 1) {
        const int64_t i = w + __builtin_ctzll(bits);
        slots.put(i, pred(i), emit);
      }
    }
    slots.finish(bad);
  });
  return bad ? -1 : 0;
}

}  // namespace vtxf

#endif

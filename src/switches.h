// Switches that tests set to reach a fallback path or to compare a faster
// internal form with the plain one; zero (and malloc) in every host.
#ifndef VANTORIX_SWITCHES_H
#define VANTORIX_SWITCHES_H

#include <cstddef>

// Every block the library allocates is requested through MallocFunc, so
// that a test can make one request fail.
extern void *(*MallocFunc)(size_t);
extern int DepositPlain;      // every particle deposited the plain way
extern int DepositLocked;     // a team shares the grid by column locks, not in tiles
extern int DepositTileChunk;  // particles a tile chunk holds (0: the default)
extern int PermuteInPlace;    // ordering and restoration by the in-place cycle walk
extern int TreeBuildCell;        // particles a cell of the team's tree build holds (0: the default; > 0: a team
                                 // builds even few particles)
extern int SearchScratchLeaves;  // leaves a thread's search scratch starts with (0: the default)
// Vector form of the deposition's kernel rows and the neighbour search's
// distances: 0 picks the widest the
// processor runs (capped by VANTORIX_SIMD); a test names one to compare it
// with the plain form. A form the processor lacks falls back to a narrower one.
enum { VTX_SIMD_SSE2 = 1, VTX_SIMD_AVX2 = 2, VTX_SIMD_AVX512 = 3 };
extern int SimdForm;

#endif

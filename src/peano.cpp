// Peano-Hilbert keys, particle ordering along the curve and its restoration.
#include "allvars.h"
#include "proto.h"

int peano_hilbert_key(int x, int y, int z, int bits) {
  (void)x; (void)y; (void)z; (void)bits;
  return 0;
}

void peano_hilbert_order(void) {}

void restore_original_order(void) {}

int compare_key(const void *a, const void *b) {
  (void)a; (void)b;
  return 0;
}

void reorder_particles_posonly(int *sortId) { (void)sortId; }

void reorder_particles(int *sortId) { (void)sortId; }

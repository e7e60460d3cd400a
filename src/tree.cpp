// Node store, octree construction and threading, neighbour search.
#include "allvars.h"
#include "proto.h"

size_t tree_treeallocate(int maxnodes, int maxpart) {
  (void)maxnodes; (void)maxpart;
  return 0;
}

void tree_treefree(void) {}

int tree_treebuild(void) { return 1; }

void tree_update_node_recursive(int no, int sib, int father) {
  (void)no; (void)sib; (void)father;
}

float ngb_treefind(float *xyz, int desngb, float hguess) {
  (void)xyz; (void)desngb;
  return hguess;
}

int ngb_treefind_variable(float *searchcenter, float hguess) {
  (void)searchcenter; (void)hguess;
  return 0;
}

int ngb_compare_key(const void *a, const void *b) {
  (void)a; (void)b;
  return 0;
}

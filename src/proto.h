// Operations that one module calls in another.
#ifndef VANTORIX_PROTO_H
#define VANTORIX_PROTO_H

#include <cstddef>

// system
double get_wall_time(void);
// A block of `bytes` from MallocFunc, or, when none can be had, the message
// (printf format and arguments) on standard output and the end of the
// process with `status`. A zero-byte request may come back empty.
void *allocate_or_exit(size_t bytes, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Forms the thread team of the call's parallel regions; when a thread cannot
// be created, a message and VTX_EXIT_THREADS.
void start_thread_team(void);

// main
int compute_maxnodes(int numpart);
void determine_hsml(void);
void make_map(void);
void normalize_vector_float(float *vec);
void normalize_vector_double(double *vec);

// deposit_simd
// The kernel-row form the next deposition uses (VTX_SIMD_*).
int deposit_simd_form(void);
// A run of one footprint row's kernel values (every pixel taken as inside
// the kernel) and one row's deposits (through the reciprocal of sum *
// pixweight where asked for and allowed), in a given form (0: the plain
// scalar loop), for comparing the forms.
void kernel_row_form(int form, double dx2, const double *dy2, int n, double h, double *out);
void row_deposits_form(int form, const double *w, int n, double mass, double massQuantity, double sum,
                       double pixweight, bool by_reciprocal, float *dm, float *dq);

// peano
int peano_hilbert_key(int x, int y, int z, int bits);
void peano_hilbert_order(void);
void restore_original_order(void);
int compare_key(const void *a, const void *b);
void reorder_particles_posonly(int *sortId);
void reorder_particles(int *sortId);

// tree
size_t tree_treeallocate(int maxnodes, int maxpart);
void tree_treefree(void);
int tree_treebuild(void);
void tree_update_node_recursive(int no, int sib, int father);
float tree_half_side_holding(int i, int count);
float ngb_treefind(float *xyz, int desngb, float hguess);
int ngb_treefind_variable(float *searchcenter, float hguess);
int ngb_compare_key(const void *a, const void *b);
// The k-th smallest squared distance (formed as the search forms it) from
// xyz to any particle, over finite ones; +inf when fewer than k. `heap`
// holds k doubles; safe to run concurrently.
double ngb_kth_r2_private(const float *xyz, int k, double *heap);

// tree_group
// The k-th smallest squared distance from every particle p whose Hsml[p] is
// zero, as ngb_kth_r2_private gives it, into kth[p], in parallel;
// `progress(n)` hears of every n particles done (from any thread). False,
// having done nothing, when its scratch cannot be allocated.
bool tree_group_kth(int k, double *kth, void (*progress)(int));
// Squared distances between particles that the last tree_group_kth formed
// (for the benchmarks).
extern long long SearchDistanceCount;
// The squared distances at most t from m to the particles of the leaves
// within rc of bounds q (as the grouped search gathers them), formed in
// vector form `form` (0 the plain loop), in gathered order into out (room
// for NumPart); their count, or -1 without the memory.
int group_r2_form(int form, const struct search_box &q, float rc, const float *m, double t, double *out);

#endif

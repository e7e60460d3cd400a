// The Python front end's per-particle passes, compiled: libvantorix_front.so.
//
// The front end must know a few things about every particle before it calls
// the library (which particles a view reaches, the lengths it draws, the
// periodic ghosts and copies, the work an image takes). These functions
// compute them in parallel, each giving bit for bit what the plain numpy
// expression in the package's tests gives, whatever the thread count: every
// reduction adds fixed blocks of particles in block order.
//
// Conventions: arrays are C-contiguous; positions are (n, 3) float32;
// `threads` is the OpenMP team size, 0 for the run time's default.
// Functions that select particles run twice with the same arguments: the
// `_count` form fills `counts` (vtxf_blocks(n) x categories, int64) and
// returns the total, the `_fill` form writes the outputs category by
// category, in ascending particle order within each; it returns 0, or -1
// when the inputs changed between the two calls (nothing is written beyond
// the counted sizes).
#ifndef VANTORIX_FRONT_H
#define VANTORIX_FRONT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The camera as the library builds it: position in single precision,
// the unit direction and image axes in double.
typedef struct {
  float position[3];
  int32_t perspective;
  double direction[3];
  double x_axis[3];
  double y_axis[3];
} vtxf_frame;

// An image as the footprint count sees it (units of Camera.project).
typedef struct {
  double near, far;    // depth range
  double cap;          // largest length drawn (infinity: no cap)
  double x0, y0;       // lower-left corner of the image
  double pixel;        // pixel width
  double nx, ny;       // pixels across and up
  double tan2;         // perspective: 2 tan(half the horizontal fov)
  double hmin_scale;   // the library's lower bound on a length, per own pixel
  double reach;        // farthest footprint edge from the origin, in pixels
} vtxf_image;

// The sub-pixel floor: one length orthographic, factor times each
// particle's own pixel in perspective.
typedef struct {
  float floor;
  double factor;
} vtxf_raise;

// A view as the periodic copies see it (lengths along the image axes from
// the camera, or tangent-plane units in perspective).
typedef struct {
  double x0, x1, y0, y1;
  double near, far, pad;
  double pixel;
  double cap;
} vtxf_view;

int64_t vtxf_block_size(void);
int64_t vtxf_blocks(int64_t n);
// omp_get_max_threads / omp_set_num_threads of the calling thread.
int vtxf_max_threads(void);
void vtxf_set_threads(int n);

// ---- arrays
int64_t vtxf_f64_to_f32(const double *src, int64_t n, float *dst, int threads);
void vtxf_copy_f32(const float *src, int64_t n, float *dst, int threads);
void vtxf_fill_f32(float *dst, int64_t n, float value, int threads);
void vtxf_gather_f32(const float *src, const int64_t *index, int64_t k, int width, float *dst,
                     int threads);
void vtxf_scan_values(const float *a, int64_t n, int threads, int64_t out[4]);
void vtxf_copy_scan(const float *src, int64_t n, float *dst, int threads, int64_t out[4]);
int64_t vtxf_scan_positions(const float *p, int64_t n, int threads, float lo[3], float hi[3]);
void vtxf_cap_lengths(float *h, int64_t n, float cap, const uint8_t *where, int threads);
void vtxf_zero_mask(const float *a, int64_t n, uint8_t *mask, int threads);
float vtxf_max_f32(const float *a, int64_t n, int threads);

// ---- camera frame
void vtxf_depth(const float *p, int64_t n, const vtxf_frame *f, double *out, int threads);
void vtxf_project(const float *p, int64_t n, const vtxf_frame *f, double *out, int threads);
void vtxf_frame_range(const float *p, int64_t n, const vtxf_frame *f, int with_uv, double out[6],
                      int threads);

// ---- drawing
int64_t vtxf_draw_pass(const float *p, const float *h, int64_t n, const vtxf_frame *f,
                       const vtxf_raise *r, const vtxf_image *im, float *out, double res[2],
                       int threads);
// Both channels of the library's Value ([ix][iy][2]) as pictures [iy][ix],
// columns reversed with flip, times scale unless it is 1.
void vtxf_picture_channels(const float *value, int64_t nx, int64_t ny, int flip, float scale,
                           float *out0, float *out1, int threads);
// The same in value's own memory: planes [2][ny][nx], out0 then out1; with
// second (else NULL), its pictures too, in its memory, unscaled.
void vtxf_picture_in_place(float *value, float scale, float *second, int64_t nx, int64_t ny,
                           int flip, int threads);

// ---- periodic box
void vtxf_wrap_scan(const float *p, int64_t n, const double L[3], int threads, int64_t out[2]);
void vtxf_wrap(const float *p, int64_t n, const double L[3], const float below[3], float *out,
               int threads);
int64_t vtxf_ghosts_count(const float *p, int64_t n, const double L[3], const double m[3],
                          const float *below, int64_t *counts, int threads);
int vtxf_ghosts_fill(const float *p, int64_t n, const double L[3], const double m[3],
                     const float *below, const int64_t *counts, int64_t *index, int8_t *shift,
                     float *pts, float *head, int threads);
void vtxf_shifted(const float *p, const double L[3], const int64_t *index, const int8_t *shift,
                  int64_t k, float *out, int threads);
// left: a bit a particle, vtxf_block_size() / 64 words a block.
int64_t vtxf_accept_count(const float *p, float *h, const float *given, int64_t n,
                          const float L[3], const float bounds[4], int64_t *counts, uint64_t *left,
                          int threads);
int vtxf_accept_fill(const float *h, int64_t n, float cap, const int64_t *counts,
                     const uint64_t *left, int64_t *todo, float *out, int threads);
// shifts: ns rows in {-1, 0, 1}. The count marks the particles with any
// image in `left` (as the acceptance does), which the fill tests again.
int64_t vtxf_cover_count(const float *p, int64_t n, const double L[3], const int8_t *shifts,
                         int ns, const double box[6], const uint8_t *covered,
                         const int64_t cells[3], const double grid[4], int64_t *counts,
                         uint64_t *left, int threads);
int vtxf_cover_fill(const float *p, int64_t n, const double L[3], const int8_t *shifts, int ns,
                    const double box[6], const uint8_t *covered, const int64_t cells[3],
                    const double grid[4], const uint64_t *left, const int64_t *counts,
                    int64_t *index, int8_t *shift, float *pts, int threads);
// The union of m boxes [first, last) of cell indices ((m, 3) each) on a grid
// of cells[3] cells: covered (cells[0] x cells[1] x cells[2], C order) 1 where
// a box reaches.
int vtxf_cover_grid(const int64_t *first, const int64_t *last, int64_t m, const int64_t cells[3],
                    uint8_t *covered, int threads);
void vtxf_around(const float *p, int64_t n, const double L[3], int64_t who,
                 const double centre[3], float *out, int threads);
// marks: a bit a particle, vtxf_block_size() / 64 words a block.
int64_t vtxf_copies_count(const float *p, const float *h, int64_t n, const double L[3],
                          const int64_t *shifts, int ns, const double box[6],
                          const vtxf_frame *f, const vtxf_view *v, int64_t *counts,
                          uint64_t *marks, int threads);
int vtxf_copies_fill(const float *p, const float *h, int64_t n, const double L[3],
                     const int64_t *shifts, int ns, const double box[6], const vtxf_frame *f,
                     const vtxf_view *v, const int64_t *counts, const uint64_t *marks,
                     int64_t *index, int32_t *which, float *pts, float *head, int threads);

#ifdef __cplusplus
}
#endif

#endif

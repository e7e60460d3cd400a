// The deposition's kernel rows in vector forms, one per width, and the
// choice among them at run time. Every form does, lane by lane, the
// operations of the plain form (deposit.h); division and square root are
// correctly rounded at every width, so the values are the same bits. The
// forms share one body (deposit_simd_body.h), compiled once per
// instruction set; the wider ones run only where the processor has them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "allvars.h"
#include "deposit.h"
#include "proto.h"
#include "switches.h"

// The compiler's vector headers trip a false uninitialised-value warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

namespace sse2 {
// The shared body reaches the instruction set only through these names, so the three V structs
// must offer the same set with the same meaning. In the calls ending in _n, n runs from 1 to W:
// the body handles an empty run before it gets here.
struct V {
  typedef __m128d D;
  typedef __m128d M;
  enum { W = 2 };
  static D set1(double x) { return _mm_set1_pd(x); }
  static D load(const double *p) { return _mm_loadu_pd(p); }
  // With one value left, only p[0] is read and the upper lane becomes zero, so a row's last odd
  // pixel never reads past the array.
  static D load_n(const double *p, int n) { return n >= 2 ? _mm_loadu_pd(p) : _mm_load_sd(p); }
  static void store(double *p, D v) { _mm_storeu_pd(p, v); }
  static void store_n(double *p, D v, int n) {
    if (n >= 2)
      _mm_storeu_pd(p, v);
    else
      _mm_store_sd(p, v);
  }
  // The two floats of two doubles, in the low half of an SSE register.
  typedef __m128 F;
  // Rounds as a scalar cast to float does, which the match with the plain form depends on; the
  // upper two floats of the result are zero.
  static F to_float(D v) { return _mm_cvtpd_ps(v); }
  static F load_f_n(const float *p, int n) {
    return n >= 2 ? _mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)p) : _mm_load_ss(p);
  }
  // Exactly n floats may be written. In the tiled deposition the cells after a run can belong to
  // another thread's tile, and a wider store would put old values back over its additions.
  static void store_f_n(float *p, F v, int n) {
    if (n >= 2)
      _mm_storel_pi((__m64 *)p, v);
    else
      _mm_store_ss(p, v);
  }
  static F add_f(F a, F b) { return _mm_add_ps(a, b); }
  static D add(D a, D b) { return _mm_add_pd(a, b); }
  static D sub(D a, D b) { return _mm_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm_mul_pd(a, b); }
  static D div(D a, D b) { return _mm_div_pd(a, b); }
  static D sqrt(D a) { return _mm_sqrt_pd(a); }
  static M lt(D a, D b) { return _mm_cmplt_pd(a, b); }
  // A compare leaves each lane all ones or all zeros, so the and/andnot pair picks whole lanes: t
  // where m is set, f elsewhere.
  static D blend(M m, D t, D f) { return _mm_or_pd(_mm_and_pd(m, t), _mm_andnot_pd(m, f)); }
  static int bits(M m) { return _mm_movemask_pd(m); }
  // SSE2 has no 64-bit compare: the lanes are tested one by one.
  static int near_half(D x) {
    double d[2];
    _mm_storeu_pd(d, x);
    // Lane l answers in bit l, the same layout as bits(), because quotient_lanes ORs the two kinds
    // of result into one mask.
    return (int)quotient_near_half(d[0]) | (int)quotient_near_half(d[1]) << 1;
  }
};
#include "deposit_simd_body.h"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
struct V {
  typedef __m256d D;
  typedef __m256d M;
  enum { W = 4 };
  // Lane l is all ones when l < n; the set call lists the highest lane first. For n = 3, lanes 0
  // to 2 are set and lane 3 is clear, and a masked load does not touch memory for a clear lane.
  static __m256i live(int n) { return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_set_epi64x(3, 2, 1, 0)); }
  static D set1(double x) { return _mm256_set1_pd(x); }
  static D load(const double *p) { return _mm256_loadu_pd(p); }
  static D load_n(const double *p, int n) { return n >= 4 ? _mm256_loadu_pd(p) : _mm256_maskload_pd(p, live(n)); }
  static void store(double *p, D v) { _mm256_storeu_pd(p, v); }
  // Masked stores are slow on some processors: the first n lanes in parts.
  static void store_n(double *p, D v, int n) {
    if (n >= 4) {
      _mm256_storeu_pd(p, v);
      return;
    }
    const __m128d lo = _mm256_castpd256_pd128(v);
    if (n == 1) {
      _mm_store_sd(p, lo);
    } else {
      _mm_storeu_pd(p, lo);
      // The third value is the low lane of the upper half, so that half has to be extracted first.
      if (n == 3) _mm_store_sd(p + 2, _mm256_extractf128_pd(v, 1));
    }
  }
  typedef __m128 F;
  static F to_float(D v) { return _mm256_cvtpd_ps(v); }
  static F load_f_n(const float *p, int n) {
    if (n >= 4) return _mm_loadu_ps(p);
    if (n == 1) return _mm_load_ss(p);
    const F two = _mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)p);
    // The third float is moved into lane 2 beside the first two; lane 3 stays zero.
    return n == 2 ? two : _mm_movelh_ps(two, _mm_load_ss(p + 2));
  }
  static void store_f_n(float *p, F v, int n) {
    if (n >= 4) {
      _mm_storeu_ps(p, v);
    } else if (n == 1) {
      _mm_store_ss(p, v);
    } else {
      _mm_storel_pi((__m64 *)p, v);
      // movehl brings lanes 2 and 3 down to the bottom, where the single-float store can take lane
      // 2.
      if (n == 3) _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
    }
  }
  static F add_f(F a, F b) { return _mm_add_ps(a, b); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D div(D a, D b) { return _mm256_div_pd(a, b); }
  static D sqrt(D a) { return _mm256_sqrt_pd(a); }
  // The ordered compare is false when either side is NaN, like the scalar <.
  static M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  // blendv returns its second operand where the mask is set, hence f before t.
  static D blend(M m, D t, D f) { return _mm256_blendv_pd(f, t, m); }
  static int bits(M m) { return _mm256_movemask_pd(m); }
  // quotient_near_half, four lanes at a time.
  static int near_half(D x) {
    // Works on the bit pattern of the double. After the shift and the mask the window around the
    // halfway point starts at zero, so one compare covers both of its ends.
    const __m256i t = _mm256_and_si256(_mm256_add_epi64(_mm256_castpd_si256(x), _mm256_set1_epi64x(QUOTIENT_SHIFT)),
                                       _mm256_set1_epi64x(QUOTIENT_LOW_BITS));
    // AVX2 has no 64-bit less-or-equal, so t <= 2 * QUOTIENT_MARGIN is written as 2 *
    // QUOTIENT_MARGIN + 1 > t.
    return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * QUOTIENT_MARGIN + 1), t)));
  }
};
#include "deposit_simd_body.h"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
namespace avx512 {
struct V {
  typedef __m512d D;
  typedef __mmask8 M;
  enum { W = 8 };
  // One bit a lane: n = 3 gives 8 - 1 = 7, binary 111. The test for 8 or more also keeps the shift
  // count small.
  static __mmask8 live(int n) { return n >= 8 ? (__mmask8)0xff : (__mmask8)((1u << n) - 1); }
  static D set1(double x) { return _mm512_set1_pd(x); }
  static D load(const double *p) { return _mm512_loadu_pd(p); }
  static D load_n(const double *p, int n) { return _mm512_maskz_loadu_pd(live(n), p); }
  static void store(double *p, D v) { _mm512_storeu_pd(p, v); }
  static void store_n(double *p, D v, int n) { _mm512_mask_storeu_pd(p, live(n), v); }
  typedef __m256 F;
  static F to_float(D v) { return _mm512_cvtpd_ps(v); }
  // Masked loads and stores of 256-bit registers belong to AVX-512VL, which is why this form needs
  // that feature as well as AVX-512F.
  static F load_f_n(const float *p, int n) { return _mm256_maskz_loadu_ps(live(n), p); }
  static void store_f_n(float *p, F v, int n) { _mm256_mask_storeu_ps(p, live(n), v); }
  static F add_f(F a, F b) { return _mm256_add_ps(a, b); }
  static D add(D a, D b) { return _mm512_add_pd(a, b); }
  static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D div(D a, D b) { return _mm512_div_pd(a, b); }
  static D sqrt(D a) { return _mm512_sqrt_pd(a); }
  static M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static D blend(M m, D t, D f) { return _mm512_mask_blend_pd(m, f, t); }
  static int bits(M m) { return (int)m; }
  // quotient_near_half, eight lanes at a time.
  static int near_half(D x) {
    const __m512i t = _mm512_and_epi64(_mm512_add_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64(QUOTIENT_SHIFT)),
                                       _mm512_set1_epi64(QUOTIENT_LOW_BITS));
    return (int)_mm512_cmpgt_epi64_mask(_mm512_set1_epi64(2 * QUOTIENT_MARGIN + 1), t);
  }
};
#include "deposit_simd_body.h"
}  // namespace avx512
#pragma GCC pop_options

}  // namespace

#pragma GCC diagnostic pop

// A number that names no form counts as one that does not run.
static bool simd_form_runs(int form) {
  if (form == VTX_SIMD_AVX512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (form == VTX_SIMD_AVX2) return __builtin_cpu_supports("avx2");
  return form == VTX_SIMD_SSE2;
}

// Returns the widest form that is both allowed and supported. A nonzero SimdForm wins and the
// environment is then not read. A cap of avx512 on a processor with only AVX2 ends at the AVX2
// form.
int deposit_simd_form(void) {
  int cap = VTX_SIMD_AVX512;
  if (SimdForm != 0) {
    cap = SimdForm;
  } else if (const char *e = getenv("VANTORIX_SIMD")) {
    // Names must match exactly, in lower case; an empty value is passed over without a message.
    if (!strcmp(e, "sse2"))
      cap = VTX_SIMD_SSE2;
    else if (!strcmp(e, "avx2"))
      cap = VTX_SIMD_AVX2;
    else if (!strcmp(e, "avx512"))
      cap = VTX_SIMD_AVX512;
    else if (*e)
      fprintf(stderr, "vantorix: VANTORIX_SIMD=%s is not sse2, avx2 or avx512; ignored\n", e);
  }
  __builtin_cpu_init();
  // Clamped first, so a negative SimdForm gives SSE2 and the loop below starts from a known form.
  int form = cap < VTX_SIMD_SSE2 ? VTX_SIMD_SSE2 : cap > VTX_SIMD_AVX512 ? VTX_SIMD_AVX512 : cap;
  while (form > VTX_SIMD_SSE2 && !simd_form_runs(form)) form--;
  return form;
}

// Does not ask whether the processor can run the form: calling a form it lacks stops the program
// with an illegal instruction. Numbers other than the two wider forms, 0 included, get SSE2, so
// callers pick the plain form themselves.
deposit_forms forms_of(int form) {
  if (form == VTX_SIMD_AVX512)
    return {avx512::footprint_rows_sum, avx512::footprint_rows_deposit, avx512::kernel_row, avx512::row_deposits};
  if (form == VTX_SIMD_AVX2)
    return {avx2::footprint_rows_sum, avx2::footprint_rows_deposit, avx2::kernel_row, avx2::row_deposits};
  return {sse2::footprint_rows_sum, sse2::footprint_rows_deposit, sse2::kernel_row, sse2::row_deposits};
}

// Every form by number (0 plain), for the tests.
void kernel_row_form(int form, double dx2, const double *dy2, int n, double h, double *out) {
  (form ? forms_of(form).kernel_row : kernel_row_plain)(dx2, dy2, n, h, out);
}

void row_deposits_form(int form, const double *w, int n, double mass, double massQuantity, double sum,
                       double pixweight, bool by_reciprocal, float *dm, float *dq) {
  // The last two fields are the reciprocal and its lower limit for w. A zero reciprocal makes
  // row_deposits take the divisions, so the tests can compare both routes on the same row.
  row_weights rw = {mass, massQuantity, sum, pixweight, 0, 0};
  if (by_reciprocal) rw = deposit_weights(mass, massQuantity, sum, pixweight);
  (form ? forms_of(form).row_deposits : row_deposits_plain)(w, n, &rw, dm, dq);
}

// The deposition's kernel rows in vector forms, one per width, and the
// choice among them at run time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "allvars.h"
#include "deposit.h"
#include "proto.h"

// Kernel values of one footprint row, several pixels at a time: each lane
// does exactly the operations of the plain loop (r2 = dx^2 + dy^2, the test
// r2 < h2, u = sqrt(r2) / h, the polynomial of its half), and division and
// square root are correctly rounded at every width, so the values are the
// same bits. Pixels outside the kernel get -1. One form per vector width;
// the wider ones are compiled for their instruction sets only and chosen at
// run time (deposit_simd_form).
static void kernel_row_tail(int j, double dx2, const double *dy2, int n, double h, double h2, double *out) {
  for (; j < n; j++) {
    double r2 = dx2 + dy2[j];
    out[j] = r2 < h2 ? kernel_wk(sqrt(r2) / h) : -1.0;
  }
}

static void kernel_row_sse2(double dx2, const double *dy2, int n, double h, double h2, double *out) {
  const __m128d vdx2 = _mm_set1_pd(dx2), vh = _mm_set1_pd(h), vh2 = _mm_set1_pd(h2);
  const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5), minus1 = _mm_set1_pd(-1.0);
  const __m128d k0 = _mm_set1_pd(KERNEL_CENTRE), k1 = _mm_set1_pd(KERNEL_INNER),
                k2 = _mm_set1_pd(KERNEL_OUTER);
  int j = 0;
  for (; j + 2 <= n; j += 2) {
    __m128d r2 = _mm_add_pd(vdx2, _mm_loadu_pd(dy2 + j));
    __m128d inside = _mm_cmplt_pd(r2, vh2);
    __m128d u = _mm_div_pd(_mm_sqrt_pd(r2), vh);
    __m128d wi = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_sub_pd(u, one), k1), u), u), k0);
    __m128d om = _mm_sub_pd(one, u);
    __m128d wo = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(k2, om), om), om);
    __m128d lower = _mm_cmplt_pd(u, half);
    __m128d w = _mm_or_pd(_mm_and_pd(lower, wi), _mm_andnot_pd(lower, wo));
    _mm_storeu_pd(out + j, _mm_or_pd(_mm_and_pd(inside, w), _mm_andnot_pd(inside, minus1)));
  }
  kernel_row_tail(j, dx2, dy2, n, h, h2, out);
}

// The compiler's vector headers trip a false uninitialised-value warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx2"))) static void kernel_row_avx2(double dx2, const double *dy2, int n, double h,
                                                            double h2, double *out) {
  const __m256d vdx2 = _mm256_set1_pd(dx2), vh = _mm256_set1_pd(h), vh2 = _mm256_set1_pd(h2);
  const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5), minus1 = _mm256_set1_pd(-1.0);
  const __m256d k0 = _mm256_set1_pd(KERNEL_CENTRE), k1 = _mm256_set1_pd(KERNEL_INNER),
                k2 = _mm256_set1_pd(KERNEL_OUTER);
  // The last partial vector loads and stores only the lanes of the row.
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  for (int j = 0; j < n; j += 4) {
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - j), lane);
    __m256d r2 = _mm256_add_pd(vdx2, _mm256_maskload_pd(dy2 + j, live));
    __m256d inside = _mm256_cmp_pd(r2, vh2, _CMP_LT_OQ);
    __m256d u = _mm256_div_pd(_mm256_sqrt_pd(r2), vh);
    __m256d wi = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(u, one), k1), u), u), k0);
    __m256d om = _mm256_sub_pd(one, u);
    __m256d wo = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(k2, om), om), om);
    __m256d w = _mm256_blendv_pd(wo, wi, _mm256_cmp_pd(u, half, _CMP_LT_OQ));
    _mm256_maskstore_pd(out + j, live, _mm256_blendv_pd(minus1, w, inside));
  }
}

__attribute__((target("avx512f,avx512vl"))) static void kernel_row_avx512(double dx2, const double *dy2, int n, double h,
                                                                 double h2, double *out) {
  const __m512d vdx2 = _mm512_set1_pd(dx2), vh = _mm512_set1_pd(h), vh2 = _mm512_set1_pd(h2);
  const __m512d one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5), minus1 = _mm512_set1_pd(-1.0);
  const __m512d k0 = _mm512_set1_pd(KERNEL_CENTRE), k1 = _mm512_set1_pd(KERNEL_INNER),
                k2 = _mm512_set1_pd(KERNEL_OUTER);
  for (int j = 0; j < n; j += 8) {
    const __mmask8 live = n - j >= 8 ? 0xff : (__mmask8)((1u << (n - j)) - 1);
    __m512d r2 = _mm512_add_pd(vdx2, _mm512_maskz_loadu_pd(live, dy2 + j));
    __mmask8 inside = _mm512_cmp_pd_mask(r2, vh2, _CMP_LT_OQ);
    __m512d u = _mm512_div_pd(_mm512_sqrt_pd(r2), vh);
    __m512d wi = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_sub_pd(u, one), k1), u), u), k0);
    __m512d om = _mm512_sub_pd(one, u);
    __m512d wo = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(k2, om), om), om);
    __m512d w = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(u, half, _CMP_LT_OQ), wo, wi);
    _mm512_mask_storeu_pd(out + j, live, _mm512_mask_blend_pd(inside, minus1, w));
  }
}

// One row's deposits from its kernel values w (-1 outside the kernel, which
// deposits +0): dm = mass * w / sum / pixweight and dq the same with the
// mass-quantity, left to right as written, rounded to float.
static void row_deposits_sse2(const double *w, int n, double mass, double massQuantity, double sum,
                              double pixweight, float *dm, float *dq) {
  const __m128d m = _mm_set_pd(massQuantity, mass), vsum = _mm_set1_pd(sum), vpw = _mm_set1_pd(pixweight);
  for (int j = 0; j < n; j++) {
    if (w[j] < 0) {
      dm[j] = dq[j] = 0.0f;
      continue;
    }
    __m128d d = _mm_div_pd(_mm_div_pd(_mm_mul_pd(m, _mm_set1_pd(w[j])), vsum), vpw);
    float f[4];
    _mm_storeu_ps(f, _mm_cvtpd_ps(d));
    dm[j] = f[0];
    dq[j] = f[1];
  }
}

__attribute__((target("avx2"))) static void row_deposits_avx2(const double *w, int n, double mass,
                                                              double massQuantity, double sum, double pixweight,
                                                              float *dm, float *dq) {
  const __m256d m = _mm256_set1_pd(mass), mq = _mm256_set1_pd(massQuantity), vsum = _mm256_set1_pd(sum),
                vpw = _mm256_set1_pd(pixweight), zero = _mm256_setzero_pd();
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  for (int j = 0; j < n; j += 4) {
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - j), lane);
    const __m128i live4 = _mm_cmpgt_epi32(_mm_set1_epi32(n - j), _mm_set_epi32(3, 2, 1, 0));
    __m256d wv = _mm256_maskload_pd(w + j, live);
    __m256d outside = _mm256_cmp_pd(wv, zero, _CMP_LT_OQ);
    __m256d a = _mm256_div_pd(_mm256_div_pd(_mm256_mul_pd(m, wv), vsum), vpw);
    __m256d b = _mm256_div_pd(_mm256_div_pd(_mm256_mul_pd(mq, wv), vsum), vpw);
    _mm_maskstore_ps(dm + j, live4, _mm256_cvtpd_ps(_mm256_blendv_pd(a, zero, outside)));
    _mm_maskstore_ps(dq + j, live4, _mm256_cvtpd_ps(_mm256_blendv_pd(b, zero, outside)));
  }
}

__attribute__((target("avx512f,avx512vl"))) static void row_deposits_avx512(const double *w, int n, double mass,
                                                                   double massQuantity, double sum,
                                                                   double pixweight, float *dm, float *dq) {
  const __m512d m = _mm512_set1_pd(mass), mq = _mm512_set1_pd(massQuantity), vsum = _mm512_set1_pd(sum),
                vpw = _mm512_set1_pd(pixweight), zero = _mm512_setzero_pd();
  for (int j = 0; j < n; j += 8) {
    const __mmask8 live = n - j >= 8 ? 0xff : (__mmask8)((1u << (n - j)) - 1);
    __m512d wv = _mm512_maskz_loadu_pd(live, w + j);
    __mmask8 inside = _mm512_cmp_pd_mask(wv, zero, _CMP_NLT_UQ);  // not w < 0
    __m512d a = _mm512_maskz_mov_pd(inside, _mm512_div_pd(_mm512_div_pd(_mm512_mul_pd(m, wv), vsum), vpw));
    __m512d b = _mm512_maskz_mov_pd(inside, _mm512_div_pd(_mm512_div_pd(_mm512_mul_pd(mq, wv), vsum), vpw));
    _mm256_mask_storeu_ps(dm + j, live, _mm512_cvtpd_ps(a));
    _mm256_mask_storeu_ps(dq + j, live, _mm512_cvtpd_ps(b));
  }
}

#pragma GCC diagnostic pop

static bool simd_form_runs(int form) {
  if (form == VTX_SIMD_AVX512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (form == VTX_SIMD_AVX2) return __builtin_cpu_supports("avx2");
  return form == VTX_SIMD_SSE2;
}

int deposit_simd_form(void) {
  // AVX-512 only on request: no machine it was built on could run it, so it
  // has not been held against the plain form on hardware yet.
  int cap = VTX_SIMD_AVX2;
  if (SimdForm != 0) {
    cap = SimdForm;
  } else if (const char *e = getenv("VANTORIX_SIMD")) {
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
  int form = cap < VTX_SIMD_SSE2 ? VTX_SIMD_SSE2 : cap > VTX_SIMD_AVX512 ? VTX_SIMD_AVX512 : cap;
  while (form > VTX_SIMD_SSE2 && !simd_form_runs(form)) form--;
  return form;
}

deposit_forms forms_of(int form) {
  if (form == VTX_SIMD_AVX512) return {kernel_row_avx512, row_deposits_avx512};
  if (form == VTX_SIMD_AVX2) return {kernel_row_avx2, row_deposits_avx2};
  return {kernel_row_sse2, row_deposits_sse2};
}

// The plain row forms (row_deposits_plain is shared), and every form by
// number (0 plain), for the tests.
static void kernel_row_plain(double dx2, const double *dy2, int n, double h, double h2, double *out) {
  kernel_row_tail(0, dx2, dy2, n, h, h2, out);
}

void kernel_row_form(int form, double dx2, const double *dy2, int n, double h, double h2, double *out) {
  (form ? forms_of(form).kernel_row : kernel_row_plain)(dx2, dy2, n, h, h2, out);
}

void row_deposits_form(int form, const double *w, int n, double mass, double massQuantity, double sum,
                       double pixweight, float *dm, float *dq) {
  (form ? forms_of(form).row_deposits : row_deposits_plain)(w, n, mass, massQuantity, sum, pixweight, dm, dq);
}


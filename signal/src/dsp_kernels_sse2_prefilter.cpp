// SSE2 forms of the DTMF pre-filter's sums, beside the other SSE2 kernels (dsp_kernels_sse2.cpp)
// in a file of their own, built without GCC's predictive commoning (signal/CMakeLists.txt).
// Same results as the reference forms in dsp_kernels.cpp, see there.
#include "dsp_kernels.h"

#ifdef SIGVOX_DSP_X86

#include <emmintrin.h>

// Two outputs per vector, eight vectors at a time; each output's sum runs over k in order.
void prefilter_sums_sse2(const double *c, const double *w, double *y, int32_t count) {
  int32_t t = 0;
  for (; t + 16 <= count; t += 16) {
    __m128d acc[8];
#pragma GCC unroll 8
    for (__m128d &a : acc) a = _mm_setzero_pd();
    for (int k = 0; k < prefilter_taps; ++k) {
      const __m128d ck = _mm_set1_pd(c[k]);
      // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 8
      for (int g = 0; g < 8; ++g) acc[g] = _mm_add_pd(acc[g], _mm_mul_pd(ck, _mm_loadu_pd(w + t + 2 * g + k)));
    }
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) _mm_storeu_pd(y + t + 2 * g, acc[g]);
  }
  for (; t + 2 <= count; t += 2) {
    __m128d acc = _mm_setzero_pd();
    for (int k = 0; k < prefilter_taps; ++k)
      acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(c[k]), _mm_loadu_pd(w + t + k)));
    _mm_storeu_pd(y + t, acc);
  }
  if (t < count) prefilter_sums_reference(c, w + t, y + t, count - t);
}

namespace {

// G vectors of two outputs each.
template <int G>
inline void prefilter_pairs_vectors(const double *c, const double *w, double *y) {
  __m128d acc[G];
  const __m128d c0 = _mm_set1_pd(c[0]), c33 = _mm_set1_pd(c[33]);
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    acc[g] = _mm_add_pd(_mm_mul_pd(c0, _mm_loadu_pd(w + 2 * g)), _mm_mul_pd(c33, _mm_loadu_pd(w + 2 * g + 33)));
  }
  for (int k = 1; k <= 32; ++k) {
    const __m128d ck = _mm_set1_pd(c[k]);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const double *at = w + 2 * g;
      acc[g] = _mm_add_pd(acc[g], _mm_mul_pd(ck, _mm_add_pd(_mm_loadu_pd(at + k), _mm_loadu_pd(at + 66 - k))));
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm_storeu_pd(y + 2 * g, acc[g]);
}

// As many vectors at a time as the sums keep in registers: the 32-bit build has eight.
#if defined(__x86_64__)
constexpr int pairs_vectors = 8;
#else
constexpr int pairs_vectors = 4;
#endif

}  // namespace

// Two outputs per vector, several vectors at a time, the rest one vector at a time.
void prefilter_pairs_sse2(const double *c, const double *w, double *y, int32_t count) {
  int32_t t = 0;
  for (; t + 2 * pairs_vectors <= count; t += 2 * pairs_vectors)
    prefilter_pairs_vectors<pairs_vectors>(c, w + t, y + t);
  for (; t + 2 <= count; t += 2) prefilter_pairs_vectors<1>(c, w + t, y + t);
  if (t < count) prefilter_pairs_reference(c, w + t, y + t, count - t);
}

#endif

// AVX2 forms of the inner loops (native x86-64 build, chosen at run time when the processor has
// AVX2). Same results as the reference forms in dsp_kernels.cpp, see there.
#include "dsp_kernels.h"

#ifdef SIGVOX_DSP_AVX2

#include <immintrin.h>

#include "goertzel.h"

#define SIGVOX_AVX2 __attribute__((target("avx2")))

namespace {

// Eight filters in the 32-bit lanes of a register. coef × s1 >> 15 has two exact forms:
//  - narrow: while every |s1| ≤ 32768 the product fits in 32 bits (coef < 65536), so the low
//    half of a 32 × 32 multiply, shifted, is the reference's value;
//  - wide: the even and the odd lanes' 64-bit products of s1 and 2·coef, whose bits 16 to 47
//    are the reference's (64-bit product >> 15) kept in 32 bits, picked out by byte shuffles.
// The narrow form is the rule; only a renormalisation can leave an |s1| above 32768 (halving a
// v beyond ±65537), and the steps after it take the wide form until no lane is above.
struct bank_lanes {
  __m256i coef, coef2_even, coef2_odd, s1, s2, shift;
};

SIGVOX_AVX2 inline void bank_lanes_start(bank_lanes &b, const int32_t *coef) {
  b.coef = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef));
  b.coef2_even = _mm256_set_epi64x(2 * static_cast<int64_t>(coef[6]), 2 * static_cast<int64_t>(coef[4]),
                                   2 * static_cast<int64_t>(coef[2]), 2 * static_cast<int64_t>(coef[0]));
  b.coef2_odd = _mm256_set_epi64x(2 * static_cast<int64_t>(coef[7]), 2 * static_cast<int64_t>(coef[5]),
                                  2 * static_cast<int64_t>(coef[3]), 2 * static_cast<int64_t>(coef[1]));
  b.s1 = _mm256_setzero_si256();
  b.s2 = _mm256_setzero_si256();
  b.shift = _mm256_setzero_si256();
}

SIGVOX_AVX2 inline __m256i product_narrow(const bank_lanes &b) {
  return _mm256_srai_epi32(_mm256_mullo_epi32(b.s1, b.coef), 15);
}

SIGVOX_AVX2 inline __m256i product_wide(const bank_lanes &b) {
  // Bytes 2 to 5 of each 64-bit product into the low (even) or high (odd) 32-bit lane.
  const __m256i pick_even = _mm256_setr_epi8(2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13, -1, -1, -1, -1,
                                             2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13, -1, -1, -1, -1);
  const __m256i pick_odd = _mm256_setr_epi8(-1, -1, -1, -1, 2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13,
                                            -1, -1, -1, -1, 2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13);
  const __m256i even = _mm256_mul_epi32(b.s1, b.coef2_even);
  const __m256i odd = _mm256_mul_epi32(_mm256_shuffle_epi32(b.s1, _MM_SHUFFLE(3, 3, 1, 1)), b.coef2_odd);
  return _mm256_or_si256(_mm256_shuffle_epi8(even, pick_even), _mm256_shuffle_epi8(odd, pick_odd));
}

// Lanes (all ones) whose |value| > 32768.
SIGVOX_AVX2 inline __m256i above_32768(__m256i v) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(v), _mm256_set1_epi32(32768));
}

// The reference's goertzel_step on eight lanes, up to the renormalisation test: returns the
// lanes where |v| > 32768, which bank_lanes_renormalise then fixes. Kept apart because it is
// rare: the next step starts on v while the test is still being made. The input shift needs
// no clamp: a lane shift of 32 or more fills with the sign bit, as 31 does.
SIGVOX_AVX2 inline __m256i bank_lanes_step(bank_lanes &b, __m256i x, __m256i product) {
  __m256i input = _mm256_sub_epi32(_mm256_srav_epi32(x, b.shift), b.s2);
  // Formed apart from the product, so that one addition follows the multiply (the compiler
  // would otherwise add the terms one by one after it).
  __asm__("" : "+x"(input));
  const __m256i v = _mm256_add_epi32(product, input);
  b.s2 = b.s1;
  b.s1 = v;
  return above_32768(v);
}

// Renormalisation of the lanes in over: both states halve, the exponent grows.
SIGVOX_AVX2 inline void bank_lanes_renormalise(bank_lanes &b, __m256i over) {
  b.s2 = _mm256_blendv_epi8(b.s2, _mm256_srai_epi32(b.s2, 1), over);
  b.s1 = _mm256_blendv_epi8(b.s1, _mm256_srai_epi32(b.s1, 1), over);
  b.shift = _mm256_sub_epi32(b.shift, over);
}

SIGVOX_AVX2 inline void bank_lanes_energy(const bank_lanes &b, const int32_t *coef, float *energy) {
  alignas(32) int32_t s1[8], s2[8], shift[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(s1), b.s1);
  _mm256_store_si256(reinterpret_cast<__m256i *>(s2), b.s2);
  _mm256_store_si256(reinterpret_cast<__m256i *>(shift), b.shift);
  for (int k = 0; k < 8; ++k) {
    energy[k] = goertzel_energy_inline(s2[k], s1[k], shift[k], coef[k]);
  }
}

// count jobs in lock step: their filter chains are independent, so the processor overlaps
// them. The renormalisation is a branch, off the chains and rarely taken; on signals that
// renormalise often (noise) a mispredicted branch would cost more than doing it every step,
// so after a few the loop does that instead. Either way the same lanes renormalise.
template <int Jobs>
SIGVOX_AVX2 void bank_run(goertzel_bank_job *jobs, int32_t len) {
  bank_lanes lanes[Jobs];
  const int16_t *x[Jobs];
  for (int j = 0; j < Jobs; ++j) {
    bank_lanes_start(lanes[j], jobs[j].coef);
    x[j] = jobs[j].samples;
  }
  const bool squares = jobs[0].square_sum_wanted;
  float square_sum = 0.0f; // a chain of its own beside the filters'
  bool wide = false;    // some |s1| is above 32768
  int32_t taken = 0;    // renormalising steps so far
  bool always = false;  // renormalise without asking
  __m256i over[Jobs];
  int32_t t = 0;
  while (t < len) {
    __m256i any = _mm256_setzero_si256();
    if (!wide && !always) {
      // The usual case, in a loop of its own: narrow products, no renormalisation due.
      bool due = false;
      while (t < len) {
        if (squares) square_sum += static_cast<float>(static_cast<int32_t>(x[0][t]) * x[0][t]);
        any = _mm256_setzero_si256();
        // Unrolled, so that every lane's state stays in a register.
#pragma GCC unroll 4
        for (int j = 0; j < Jobs; ++j) {
          over[j] = bank_lanes_step(lanes[j], _mm256_set1_epi32(x[j][t]), product_narrow(lanes[j]));
          any = _mm256_or_si256(any, over[j]);
        }
        ++t;
        if (!_mm256_testz_si256(any, any)) {
          due = true;
          break;
        }
      }
      if (!due) break;
    } else {
      if (squares) square_sum += static_cast<float>(static_cast<int32_t>(x[0][t]) * x[0][t]);
#pragma GCC unroll 4
      for (int j = 0; j < Jobs; ++j) {
        over[j] = bank_lanes_step(lanes[j], _mm256_set1_epi32(x[j][t]),
                                  wide ? product_wide(lanes[j]) : product_narrow(lanes[j]));
        any = _mm256_or_si256(any, over[j]);
      }
      ++t;
      if (!always && _mm256_testz_si256(any, any)) {
        wide = false; // every s1 is a v within ±32768 now
        continue;
      }
    }
    __m256i above = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int j = 0; j < Jobs; ++j) {
      bank_lanes_renormalise(lanes[j], over[j]);
      above = _mm256_or_si256(above, above_32768(lanes[j].s1));
    }
    wide = !_mm256_testz_si256(above, above);
    taken += 1;
    always = always || taken > 6;
  }
  for (int j = 0; j < Jobs; ++j) bank_lanes_energy(lanes[j], jobs[j].coef, jobs[j].energy);
  if (squares) jobs[0].square_sum = square_sum;
}

} // namespace

SIGVOX_AVX2 void goertzel_bank_avx2(goertzel_bank_job *jobs, int count, int32_t len) {
  for (int j = 0; j < count; ++j) {
    for (int32_t c : jobs[j].coef) {
      // The narrow product is exact for coef 0 to 65535 (frequencies up to 2000 Hz).
      if (c < 0 || c > 65535) {
        goertzel_bank_reference(jobs, count, len);
        return;
      }
    }
  }
  switch (count) {
  case 1: bank_run<1>(jobs, len); break;
  case 2: bank_run<2>(jobs, len); break;
  case 3: bank_run<3>(jobs, len); break;
  case 4: bank_run<4>(jobs, len); break;
  default: goertzel_bank_reference(jobs, count, len); break;
  }
}

SIGVOX_AVX2 int32_t peak_i16_avx2(const int16_t *x, int32_t n) {
  __m256i high = _mm256_setzero_si256(), low = _mm256_setzero_si256();
  int32_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + t));
    high = _mm256_max_epi16(high, v);
    low = _mm256_min_epi16(low, v);
  }
  alignas(32) int16_t h[16], l[16];
  _mm256_store_si256(reinterpret_cast<__m256i *>(h), high);
  _mm256_store_si256(reinterpret_cast<__m256i *>(l), low);
  int32_t peak = peak_i16_reference(x + t, n - t);
  for (int i = 0; i < 16; ++i) {
    const int32_t a = h[i] > -static_cast<int32_t>(l[i]) ? h[i] : -static_cast<int32_t>(l[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

namespace {

// Outputs t to t + 4·Vectors − 1, one sum per vector lane, the sums' chains interleaved.
template <int Vectors>
SIGVOX_AVX2 inline void prefilter_group(const double *c, const double *w, double *y) {
  __m256d acc[Vectors];
#pragma GCC unroll 16
  for (int g = 0; g < Vectors; ++g) acc[g] = _mm256_setzero_pd();
  for (int k = 0; k < prefilter_taps; ++k) {
    const __m256d ck = _mm256_set1_pd(c[k]);
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 16
    for (int g = 0; g < Vectors; ++g) acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(ck, _mm256_loadu_pd(w + 4 * g + k)));
  }
#pragma GCC unroll 16
  for (int g = 0; g < Vectors; ++g) _mm256_storeu_pd(y + 4 * g, acc[g]);
}

} // namespace

// Four outputs per vector, thirteen vectors (52 outputs) at a time; each output's sum runs
// over k in order.
SIGVOX_AVX2 void prefilter_sums_avx2(const double *c, const double *w, double *y, int32_t count) {
  int32_t t = 0;
  for (; t + 52 <= count; t += 52) prefilter_group<13>(c, w + t, y + t);
  for (; t + 16 <= count; t += 16) prefilter_group<4>(c, w + t, y + t);
  for (; t + 4 <= count; t += 4) prefilter_group<1>(c, w + t, y + t);
  if (t < count) prefilter_sums_reference(c, w + t, y + t, count - t);
}

SIGVOX_AVX2 int32_t dot_i16_avx2(const int16_t *c, const int16_t *x, int taps) {
  __m256i acc = _mm256_setzero_si256();
  int k = 0;
  for (; k + 16 <= taps; k += 16) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + k)),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + k))));
  }
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  if (k < taps) {
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c + k)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + k))));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

namespace {

// The 32-tap dot product of c with x + t, before its reduction: eight partial sums.
SIGVOX_AVX2 inline __m256i fir_partial(__m256i c0, __m256i c1, const int16_t *x) {
  return _mm256_add_epi32(_mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x))),
                          _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + 16))));
}

} // namespace

// Eight outputs at a time, their partial sums reduced together.
SIGVOX_AVX2 void fir_i16_avx2(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count) {
  if (taps != fir_i16_taps) {
    fir_i16_reference(c, x, taps, out, count);
    return;
  }
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16));
  int32_t t = 0;
  for (; t + 8 <= count; t += 8) {
    const __m256i a01 = _mm256_hadd_epi32(fir_partial(c0, c1, x + t), fir_partial(c0, c1, x + t + 1));
    const __m256i a23 = _mm256_hadd_epi32(fir_partial(c0, c1, x + t + 2), fir_partial(c0, c1, x + t + 3));
    const __m256i a45 = _mm256_hadd_epi32(fir_partial(c0, c1, x + t + 4), fir_partial(c0, c1, x + t + 5));
    const __m256i a67 = _mm256_hadd_epi32(fir_partial(c0, c1, x + t + 6), fir_partial(c0, c1, x + t + 7));
    // Each 128-bit half now holds the outputs' sums over its half of the taps.
    const __m256i b = _mm256_hadd_epi32(a01, a23);
    const __m256i d = _mm256_hadd_epi32(a45, a67);
    const __m256i lo = _mm256_permute2x128_si256(b, d, 0x20);
    const __m256i hi = _mm256_permute2x128_si256(b, d, 0x31);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + t), _mm256_add_epi32(lo, hi));
  }
  for (; t < count; ++t) out[t] = dot_i16_avx2(c, x + t, taps);
}

#endif

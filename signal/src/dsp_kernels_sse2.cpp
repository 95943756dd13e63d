// SSE2 forms of the inner loops: what every processor of the 32-bit DLL has, and the native
// build's path on processors without AVX2. Same results as the reference forms in
// dsp_kernels.cpp, see there.
#include "dsp_kernels.h"

#ifdef SIGVOX_DSP_X86

#include <emmintrin.h>

#include "goertzel.h"

namespace {

// SSE2 has no signed 32 × 32 → 64 multiply and no per-lane shift, so the Goertzel lanes (one
// filter per 64-bit lane, two per register, state in the low halves) use:
//  - the unsigned product of the lane's bits and coef ≥ 0, less coef × 2^32 where s1 < 0: its
//    bits 15 to 46 are then those of the signed product; subtracting (coef << 17) after the
//    shift does that in 32 bits;
//  - for x >> shift with the shift k clamped to 15 (16-bit x gives the same for any k ≥ 15):
//    ((x + 32768) × 2^(16 − k)) >> 16, less 2^(15 − k);
//  - a renormalisation test per sample for all lanes at once, done lane by lane when it fires.
struct bank_pair {
  __m128i coef, coef_17, s1, s2, in_mul, in_bias;
  int32_t shift[2];
};

inline void bank_pair_inputs(bank_pair &b) {
  const int32_t k0 = b.shift[0] < 15 ? b.shift[0] : 15;
  const int32_t k1 = b.shift[1] < 15 ? b.shift[1] : 15;
  b.in_mul = _mm_set_epi32(0, 1 << (16 - k1), 0, 1 << (16 - k0));
  b.in_bias = _mm_set_epi32(0, 1 << (15 - k1), 0, 1 << (15 - k0));
}

inline void bank_pair_start(bank_pair &b, const int32_t *coef) {
  b.coef = _mm_set_epi32(0, coef[1], 0, coef[0]);
  b.coef_17 = _mm_set_epi32(0, static_cast<int32_t>(static_cast<uint32_t>(coef[1]) << 17), 0,
                            static_cast<int32_t>(static_cast<uint32_t>(coef[0]) << 17));
  b.s1 = _mm_setzero_si128();
  b.s2 = _mm_setzero_si128();
  b.shift[0] = 0;
  b.shift[1] = 0;
  bank_pair_inputs(b);
}

// One step; returns the lanes (all ones) where |v| > 32768, still to be renormalised.
inline __m128i bank_pair_step(bank_pair &b, __m128i x_biased) {
  const __m128i shifted = _mm_sub_epi32(_mm_srli_epi64(_mm_mul_epu32(x_biased, b.in_mul), 16), b.in_bias);
  const __m128i input = _mm_sub_epi32(shifted, b.s2);
  const __m128i negative = _mm_srai_epi32(b.s1, 31);
  const __m128i product = _mm_sub_epi32(_mm_srli_epi64(_mm_mul_epu32(b.s1, b.coef), 15),
                                        _mm_and_si128(negative, b.coef_17));
  const __m128i v = _mm_add_epi32(product, input);
  b.s2 = b.s1;
  b.s1 = v;
  const __m128i u = _mm_add_epi32(v, _mm_set1_epi32(32768)); // 0 to 65536 when |v| ≤ 32768
  return _mm_or_si128(_mm_cmpgt_epi32(u, _mm_set1_epi32(65536)), _mm_cmplt_epi32(u, _mm_setzero_si128()));
}

// The renormalisation of the lanes flagged in over.
void bank_pair_renormalise(bank_pair &b, __m128i over) {
  alignas(16) int32_t flag[4], s1[4], s2[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(flag), over);
  _mm_store_si128(reinterpret_cast<__m128i *>(s1), b.s1);
  _mm_store_si128(reinterpret_cast<__m128i *>(s2), b.s2);
  for (int k = 0; k < 2; ++k) {
    if (flag[2 * k] == 0) continue;
    b.shift[k] += 1;
    s1[2 * k] >>= 1;
    s2[2 * k] >>= 1;
  }
  b.s1 = _mm_load_si128(reinterpret_cast<const __m128i *>(s1));
  b.s2 = _mm_load_si128(reinterpret_cast<const __m128i *>(s2));
  bank_pair_inputs(b);
}

void bank_pair_energy(const bank_pair &b, const int32_t *coef, float *energy) {
  alignas(16) int32_t s1[4], s2[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(s1), b.s1);
  _mm_store_si128(reinterpret_cast<__m128i *>(s2), b.s2);
  for (int k = 0; k < 2; ++k) {
    energy[k] = goertzel_energy_inline(s2[2 * k], s1[2 * k], b.shift[k], coef[k]);
  }
}

void bank_job(goertzel_bank_job &job, int32_t len, bool squares) {
  bank_pair p[4];
  for (int i = 0; i < 4; ++i) bank_pair_start(p[i], job.coef + 2 * i);
  const __m128i low_halves = _mm_set_epi32(0, -1, 0, -1);
  float square_sum = 0.0f;
  for (int32_t t = 0; t < len; ++t) {
    if (squares) square_sum += static_cast<float>(static_cast<int32_t>(job.samples[t]) * job.samples[t]);
    const __m128i x = _mm_set1_epi32(static_cast<int32_t>(job.samples[t]) + 32768);
    const __m128i o0 = bank_pair_step(p[0], x);
    const __m128i o1 = bank_pair_step(p[1], x);
    const __m128i o2 = bank_pair_step(p[2], x);
    const __m128i o3 = bank_pair_step(p[3], x);
    const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(o0, o1), _mm_or_si128(o2, o3)), low_halves);
    if (_mm_movemask_epi8(any) != 0) {
      const __m128i over[4] = {o0, o1, o2, o3};
      for (int i = 0; i < 4; ++i) {
        if (_mm_movemask_epi8(_mm_and_si128(over[i], low_halves)) != 0) bank_pair_renormalise(p[i], over[i]);
      }
    }
  }
  for (int i = 0; i < 4; ++i) bank_pair_energy(p[i], job.coef + 2 * i, job.energy + 2 * i);
  if (squares) job.square_sum = square_sum;
}

} // namespace

void goertzel_bank_sse2(goertzel_bank_job *jobs, int count, int32_t len) {
  for (int j = 0; j < count; ++j) {
    bool usable = true; // the product's correction above holds for coef 0 to 65535
    for (int32_t c : jobs[j].coef) usable = usable && c >= 0 && c <= 65535;
    if (usable) {
      bank_job(jobs[j], len, j == 0 && jobs[0].square_sum_wanted);
    } else {
      goertzel_bank_reference(&jobs[j], 1, len);
    }
  }
}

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
    for (int k = 0; k < prefilter_taps; ++k) acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(c[k]), _mm_loadu_pd(w + t + k)));
    _mm_storeu_pd(y + t, acc);
  }
  if (t < count) prefilter_sums_reference(c, w + t, y + t, count - t);
}

int32_t peak_i16_sse2(const int16_t *x, int32_t n) {
  __m128i high = _mm_setzero_si128(), low = _mm_setzero_si128();
  int32_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + t));
    high = _mm_max_epi16(high, v);
    low = _mm_min_epi16(low, v);
  }
  alignas(16) int16_t h[8], l[8];
  _mm_store_si128(reinterpret_cast<__m128i *>(h), high);
  _mm_store_si128(reinterpret_cast<__m128i *>(l), low);
  int32_t peak = peak_i16_reference(x + t, n - t);
  for (int i = 0; i < 8; ++i) {
    const int32_t a = h[i] > -static_cast<int32_t>(l[i]) ? h[i] : -static_cast<int32_t>(l[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

int32_t dot_i16_sse2(const int16_t *c, const int16_t *x, int taps) {
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < taps; k += 8) {
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c + k)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + k))));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}

namespace {

inline __m128i fir_partial(const __m128i *c, const int16_t *x) {
  __m128i acc = _mm_madd_epi16(c[0], _mm_loadu_si128(reinterpret_cast<const __m128i *>(x)));
  acc = _mm_add_epi32(acc, _mm_madd_epi16(c[1], _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 8))));
  acc = _mm_add_epi32(acc, _mm_madd_epi16(c[2], _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 16))));
  return _mm_add_epi32(acc, _mm_madd_epi16(c[3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 24))));
}

} // namespace

// Four outputs at a time, their partial sums reduced together by transposing.
void fir_i16_sse2(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count) {
  if (taps != fir_i16_taps) {
    fir_i16_reference(c, x, taps, out, count);
    return;
  }
  __m128i cv[4];
  for (int i = 0; i < 4; ++i) cv[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8 * i));
  int32_t t = 0;
  for (; t + 4 <= count; t += 4) {
    const __m128i a0 = fir_partial(cv, x + t);
    const __m128i a1 = fir_partial(cv, x + t + 1);
    const __m128i a2 = fir_partial(cv, x + t + 2);
    const __m128i a3 = fir_partial(cv, x + t + 3);
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    const __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + t), sum);
  }
  for (; t < count; ++t) out[t] = dot_i16_sse2(c, x + t, taps);
}

#endif

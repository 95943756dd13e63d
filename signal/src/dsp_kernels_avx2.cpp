// AVX2 forms of the inner loops (native x86-64 build, chosen at run time when the processor has
// AVX2). Same results as the reference forms in dsp_kernels.cpp, see there.
#include "dsp_kernels.h"

#ifdef SIGVOX_DSP_AVX2

#include <immintrin.h>

#include <cmath>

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
//
// The input term x >> shift needs no clamp of the shift: a lane shift of 32 or more fills with
// the sign bit, which is x >> 15 and beyond for a 16-bit x.

SIGVOX_AVX2 inline __m256i product_narrow(__m256i s1, __m256i coef) {
  return _mm256_srai_epi32(_mm256_mullo_epi32(s1, coef), 15);
}

SIGVOX_AVX2 inline __m256i product_wide(__m256i s1, __m256i coef2_even, __m256i coef2_odd) {
  // Bytes 2 to 5 of each 64-bit product into the low (even) or high (odd) 32-bit lane.
  const __m256i pick_even = _mm256_setr_epi8(2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13, -1, -1, -1, -1, 2, 3, 4, 5, -1,
                                             -1, -1, -1, 10, 11, 12, 13, -1, -1, -1, -1);
  const __m256i pick_odd = _mm256_setr_epi8(-1, -1, -1, -1, 2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13, -1, -1, -1, -1,
                                            2, 3, 4, 5, -1, -1, -1, -1, 10, 11, 12, 13);
  const __m256i even = _mm256_mul_epi32(s1, coef2_even);
  const __m256i odd = _mm256_mul_epi32(_mm256_shuffle_epi32(s1, _MM_SHUFFLE(3, 3, 1, 1)), coef2_odd);
  return _mm256_or_si256(_mm256_shuffle_epi8(even, pick_even), _mm256_shuffle_epi8(odd, pick_odd));
}

// Lanes (all ones) whose |value| > 32768.
SIGVOX_AVX2 inline __m256i above_32768(__m256i v) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(v), _mm256_set1_epi32(32768));
}

SIGVOX_AVX2 inline __m256i input_of(const int16_t *x, __m256i shift) {
  return _mm256_srav_epi32(_mm256_set1_epi32(*x), shift);
}

// goertzel_energy_inline of eight lanes: s2² + s1² − ((s2·s1) >> 15)·coef in 64 bits (every state
// is below 2^18, so the products are below 2^36), rounded once to float through an exact
// double (the sum is below 2^51, where adding 2^52 + 2^51 puts it in a double's mantissa), then
// scaled by 4^shift, exact, as a power of two made from its exponent bits. Lanes with a shift
// above 63 take the scalar form.
// The 64-bit sum of the even 32-bit lanes of s1, s2 and coef, as exact doubles.
SIGVOX_AVX2 inline __m256d energy_even_lanes(__m256i a, __m256i b, __m256i k) {
  const __m256i magic = _mm256_set1_epi64x(0x4338000000000000);  // the bits of 2^52 + 2^51
  const __m256i bias = _mm256_set1_epi64x(int64_t{1} << 40);
  const __m256i bias_shifted = _mm256_set1_epi64x(int64_t{1} << 25);
  const __m256i squares = _mm256_add_epi64(_mm256_mul_epi32(a, a), _mm256_mul_epi32(b, b));
  const __m256i cross = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(b, a), bias), 15),
                                         bias_shifted);  // floor(s2·s1 / 2^15)
  const __m256i e = _mm256_sub_epi64(squares, _mm256_mul_epi32(cross, k));
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(e, magic)), _mm256_castsi256_pd(magic));
}

SIGVOX_AVX2 inline void bank_energies(__m256i s1, __m256i s2, __m256i shift, __m256i coef, float *energy) {
  const __m256i big = _mm256_cmpgt_epi32(shift, _mm256_set1_epi32(63));
  if (!_mm256_testz_si256(big, big)) {
    alignas(32) int32_t a1[8], a2[8], sh[8], c[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(a1), s1);
    _mm256_store_si256(reinterpret_cast<__m256i *>(a2), s2);
    _mm256_store_si256(reinterpret_cast<__m256i *>(sh), shift);
    _mm256_store_si256(reinterpret_cast<__m256i *>(c), coef);
    for (int k = 0; k < 8; ++k) energy[k] = goertzel_energy_inline(a2[k], a1[k], sh[k], c[k]);
    return;
  }
  const __m256d even = energy_even_lanes(s1, s2, coef);
  const __m256d odd =
      energy_even_lanes(_mm256_srli_epi64(s1, 32), _mm256_srli_epi64(s2, 32), _mm256_srli_epi64(coef, 32));
  // Back into lane order: even lanes 0, 2, 4, 6 and odd lanes 1, 3, 5, 7.
  const __m128 e4 = _mm256_cvtpd_ps(even), o4 = _mm256_cvtpd_ps(odd);
  const __m256 v = _mm256_set_m128(_mm_unpackhi_ps(e4, o4), _mm_unpacklo_ps(e4, o4));
  const __m256 scale = _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_add_epi32(shift, shift), _mm256_set1_epi32(127)), 23));
  _mm256_storeu_ps(energy, _mm256_mul_ps(v, scale));
}

// count jobs in lock step: their filter chains are independent, so the processor overlaps
// them. The states live in registers; the loop for the usual case (narrow products, no
// renormalisation due) tests all lanes of all jobs at once per sample, through the largest
// |v|, and leaves for the rare steps that renormalise. Same keeps one broadcast per sample
// when every job filters the same samples.
template <int Jobs, bool Same>
SIGVOX_AVX2 void bank_run(goertzel_bank_job *jobs, int32_t len) {
  __m256i coef[Jobs], shift[Jobs], s1[Jobs], s2[Jobs];
  const int16_t *x[Jobs];
  for (int j = 0; j < Jobs; ++j) {
    coef[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(jobs[j].coef));
    shift[j] = _mm256_setzero_si256();
    s1[j] = _mm256_setzero_si256();
    s2[j] = _mm256_setzero_si256();
    x[j] = jobs[j].samples;
  }
  const bool squares = jobs[0].square_sum_wanted;
  float square_sum = 0.0f;  // a chain of its own beside the filters'
  const __m256i limit = _mm256_set1_epi32(32768);
  int32_t t = 0;
  while (t < len) {
    __m256i v[Jobs];
    __m256i largest = _mm256_setzero_si256();
    if (Same) {
      const __m256i in = _mm256_set1_epi32(x[0][t]);
#pragma GCC unroll 4
      for (int j = 0; j < Jobs; ++j) {
        __m256i input = _mm256_sub_epi32(_mm256_srav_epi32(in, shift[j]), s2[j]);
        __asm__("" : "+x"(input));  // one addition after the multiply, not two
        v[j] = _mm256_add_epi32(product_narrow(s1[j], coef[j]), input);
        largest = _mm256_max_epu32(largest, _mm256_abs_epi32(v[j]));
      }
    } else {
#pragma GCC unroll 4
      for (int j = 0; j < Jobs; ++j) {
        __m256i input = _mm256_sub_epi32(input_of(x[j] + t, shift[j]), s2[j]);
        __asm__("" : "+x"(input));
        v[j] = _mm256_add_epi32(product_narrow(s1[j], coef[j]), input);
        largest = _mm256_max_epu32(largest, _mm256_abs_epi32(v[j]));
      }
    }
    if (squares) square_sum += static_cast<float>(static_cast<int32_t>(x[0][t]) * x[0][t]);
    ++t;
#pragma GCC unroll 4
    for (int j = 0; j < Jobs; ++j) {
      s2[j] = s1[j];
      s1[j] = v[j];
    }
    const __m256i due = _mm256_cmpgt_epi32(largest, limit);
    if (__builtin_expect(_mm256_testz_si256(due, due), 1)) continue;

    // Renormalisation where |v| > 32768: both states halve, the exponent grows. Then, while
    // some |s1| is above 32768, steps with the wide product, renormalising as they go.
    bool wide = false;
#pragma GCC unroll 4
    for (int j = 0; j < Jobs; ++j) {
      const __m256i one = _mm256_srli_epi32(above_32768(s1[j]), 31);
      s1[j] = _mm256_srav_epi32(s1[j], one);
      s2[j] = _mm256_srav_epi32(s2[j], one);
      shift[j] = _mm256_add_epi32(shift[j], one);
      const __m256i a = above_32768(s1[j]);
      wide = wide || !_mm256_testz_si256(a, a);
    }
    while (wide && t < len) {
      wide = false;
#pragma GCC unroll 4
      for (int j = 0; j < Jobs; ++j) {
        const __m256i c2e = _mm256_slli_epi64(_mm256_and_si256(coef[j], _mm256_set1_epi64x(0xFFFFFFFF)), 1);
        const __m256i c2o = _mm256_srli_epi64(coef[j], 31);
        const __m256i vj =
            _mm256_add_epi32(product_wide(s1[j], c2e, c2o), _mm256_sub_epi32(input_of(x[j] + t, shift[j]), s2[j]));
        const __m256i one = _mm256_srli_epi32(above_32768(vj), 31);
        s2[j] = _mm256_srav_epi32(s1[j], one);
        s1[j] = _mm256_srav_epi32(vj, one);
        shift[j] = _mm256_add_epi32(shift[j], one);
        const __m256i a = above_32768(s1[j]);
        wide = wide || !_mm256_testz_si256(a, a);
      }
      if (squares) square_sum += static_cast<float>(static_cast<int32_t>(x[0][t]) * x[0][t]);
      ++t;
    }
  }
  for (int j = 0; j < Jobs; ++j) bank_energies(s1[j], s2[j], shift[j], coef[j], jobs[j].energy);
  if (squares) jobs[0].square_sum = square_sum;
}

template <int Jobs>
SIGVOX_AVX2 void bank_dispatch(goertzel_bank_job *jobs, int32_t len) {
  bool same = true;
  for (int j = 1; j < Jobs; ++j) same = same && jobs[j].samples == jobs[0].samples;
  if (same)
    bank_run<Jobs, true>(jobs, len);
  else
    bank_run<Jobs, false>(jobs, len);
}

}  // namespace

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
  case 1:
    bank_run<1, true>(jobs, len);
    break;
  case 2:
    bank_dispatch<2>(jobs, len);
    break;
  case 3:
    bank_dispatch<3>(jobs, len);
    break;
  case 4:
    bank_dispatch<4>(jobs, len);
    break;
  default:
    goertzel_bank_reference(jobs, count, len);
    break;
  }
}

namespace {

#define SIGVOX_AVX2_FMA __attribute__((target("avx2,fma")))

// One job's filters: coefficients and the last two states.
struct float_lanes {
  __m256 a, y1, y2;
};

// A job's coefficients as the recurrence's factors, its states at reset.
SIGVOX_AVX2_FMA inline float_lanes float_lanes_of(const goertzel_float_job &job) {
  const __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(job.coef))),
                                 _mm256_set1_ps(1.0f / 32768.0f));
  return {a, _mm256_setzero_ps(), _mm256_setzero_ps()};
}

// len samples as floats into x (aligned), eight at a time.
SIGVOX_AVX2_FMA inline void samples_as_floats(const int16_t *in, int32_t len, float *x) {
  int32_t t = 0;
  for (; t + 8 <= len; t += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + t));
    _mm256_store_ps(x + t, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)));
  }
  for (; t < len; ++t) x[t] = static_cast<float>(in[t]);
}

// A step; returns |y|.
SIGVOX_AVX2_FMA inline __m256 float_lanes_step(float_lanes &f, const float *x) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 y = _mm256_fmadd_ps(f.a, f.y1, _mm256_sub_ps(_mm256_broadcast_ss(x), f.y2));
  f.y2 = f.y1;
  f.y1 = y;
  return _mm256_and_ps(y, magnitude);
}

SIGVOX_AVX2_FMA inline void float_lanes_store(const float_lanes &f, __m256 peak, goertzel_float_job &job) {
  _mm256_storeu_ps(job.y1, f.y1);
  _mm256_storeu_ps(job.y2, f.y2);
  _mm256_storeu_ps(job.peak, peak);
}

// Two steps in turn, with the roles of the two states swapped instead of moved: y2 takes the
// newer state, then y1 the one after; the arithmetic of each step is float_lanes_step's.
// Returns |y| of both steps' results, their larger.
SIGVOX_AVX2_FMA inline __m256 float_lanes_pair(float_lanes &f, const float *x) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  f.y2 = _mm256_fmadd_ps(f.a, f.y1, _mm256_sub_ps(_mm256_broadcast_ss(x), f.y2));
  f.y1 = _mm256_fmadd_ps(f.a, f.y2, _mm256_sub_ps(_mm256_broadcast_ss(x + 1), f.y1));
  return _mm256_max_ps(_mm256_and_ps(f.y2, magnitude), _mm256_and_ps(f.y1, magnitude));
}

// The samples of job j as floats: converted once per distinct array, into x[j] or the earlier
// job's.
SIGVOX_AVX2_FMA inline const float *job_samples(const goertzel_float_job *jobs, int j, int32_t len,
                                                float (*x)[goertzel_float_max_len], const float **converted) {
  for (int i = 0; i < j; ++i) {
    if (jobs[i].samples == jobs[j].samples) return converted[i];
  }
  samples_as_floats(jobs[j].samples, len, x[j]);
  return x[j];
}

// Up to four jobs, each in variables of its own (an array of vectors would live in memory),
// one peak for all (the largest |y| of the lane in every job, a bound of each job's own), which
// keeps the states in registers.
template <int Jobs, int Singles = 0>
SIGVOX_AVX2_FMA void float_run(goertzel_float_job *jobs, int32_t len, goertzel_single_job *single = nullptr) {
  constexpr bool Single = Singles > 0;
  alignas(32) float x[4][goertzel_float_max_len];
  const float *xs[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int j = 0; j < Jobs; ++j) xs[j] = job_samples(jobs, j, len, x, xs);
  float_lanes f0{}, f1{}, f2{}, f3{};
  if (Jobs > 0) f0 = float_lanes_of(jobs[0]);
  if (Jobs > 1) f1 = float_lanes_of(jobs[1]);
  if (Jobs > 2) f2 = float_lanes_of(jobs[2]);
  if (Jobs > 3) f3 = float_lanes_of(jobs[3]);
  const float *x0 = xs[0], *x1 = xs[1], *x2 = xs[2], *x3 = xs[3];
  goertzel_chain chain, chain2;
  const int16_t *in = Single ? single->samples : nullptr;
  const int32_t coef = Single ? single->coef : 0;
  const int32_t coef2 = Singles > 1 ? single->coef2 : 0;
  __m256 peak = _mm256_setzero_ps();
  int32_t t = 0;
  if (Single && Jobs > 0) {
    // Two samples a turn: the integer chain sets the pace, and the float steps fill its shadow
    // better in longer turns.
    for (; t + 2 <= len; t += 2) {
      chain.step(coef, in[t]);
      if (Singles > 1) chain2.step(coef2, in[t]);
      chain.step(coef, in[t + 1]);
      if (Singles > 1) chain2.step(coef2, in[t + 1]);
      const __m256 m0 = float_lanes_pair(f0, x0 + t);
      const __m256 m1 = Jobs > 1 ? float_lanes_pair(f1, x1 + t) : m0;
      const __m256 m2 = Jobs > 2 ? float_lanes_pair(f2, x2 + t) : m0;
      const __m256 m3 = Jobs > 3 ? float_lanes_pair(f3, x3 + t) : m0;
      peak = _mm256_max_ps(peak, _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3)));
    }
  }
  for (; t < len; ++t) {
    if (Single) chain.step(coef, in[t]);
    if (Singles > 1) chain2.step(coef2, in[t]);
    if (Jobs == 0) continue;
    const __m256 m0 = float_lanes_step(f0, x0 + t);
    const __m256 m1 = Jobs > 1 ? float_lanes_step(f1, x1 + t) : m0;
    const __m256 m2 = Jobs > 2 ? float_lanes_step(f2, x2 + t) : m0;
    const __m256 m3 = Jobs > 3 ? float_lanes_step(f3, x3 + t) : m0;
    // A tree, so that the peak's own chain takes one step per sample.
    peak = _mm256_max_ps(peak, _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3)));
  }
  if (Jobs > 0) float_lanes_store(f0, peak, jobs[0]);
  if (Jobs > 1) float_lanes_store(f1, peak, jobs[1]);
  if (Jobs > 2) float_lanes_store(f2, peak, jobs[2]);
  if (Jobs > 3) float_lanes_store(f3, peak, jobs[3]);
  if (Single) single->energy = chain.energy(coef);
  if (Singles > 1) single->energy2 = chain2.energy(coef2);
}

// Two steps at a time, for one job, where the chain of one step per sample is what
// takes the time: the states at even and at odd samples each follow the recurrence two steps
// on, y(t + 2) = (a² − 2)·y(t) − y(t − 2) + (x(t) + a·x(t + 1) + x(t + 2)), so the two halves run
// as chains of their own, side by side. goertzel_bounds covers the roundings of this form too.
struct two_step_lanes {
  __m256 a, b, even1, even2, odd1, odd2;  // even1 the latest even state, even2 the one before
};

SIGVOX_AVX2_FMA inline two_step_lanes two_step_start(const goertzel_float_job &job, const float *x) {
  two_step_lanes f;
  f.a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(job.coef))),
                      _mm256_set1_ps(1.0f / 32768.0f));
  f.b = _mm256_fmadd_ps(f.a, f.a, _mm256_set1_ps(-2.0f));
  f.even1 = _mm256_set1_ps(x[0]);                                // y(0)
  f.even2 = _mm256_setzero_ps();                                 // y(−2)
  f.odd1 = _mm256_fmadd_ps(f.a, f.even1, _mm256_set1_ps(x[1]));  // y(1)
  f.odd2 = _mm256_setzero_ps();                                  // y(−1)
  return f;
}

// y(t) from y(t − 2), y(t − 4) and x(t − 2), x(t − 1), x(t); returns |y(t)|.
SIGVOX_AVX2_FMA inline __m256 two_step(__m256 a, __m256 b, __m256 &y1, __m256 &y2, const float *x) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 g =
      _mm256_fmadd_ps(a, _mm256_broadcast_ss(x + 1), _mm256_add_ps(_mm256_broadcast_ss(x), _mm256_broadcast_ss(x + 2)));
  const __m256 y = _mm256_fmadd_ps(b, y1, _mm256_sub_ps(g, y2));
  y2 = y1;
  y1 = y;
  return _mm256_and_ps(y, magnitude);
}

SIGVOX_AVX2_FMA void float_run_two_step(goertzel_float_job &job, int32_t len) {
  alignas(32) float x[goertzel_float_max_len];
  samples_as_floats(job.samples, len, x);
  two_step_lanes f = two_step_start(job, x);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 peak = _mm256_max_ps(_mm256_and_ps(f.even1, magnitude), _mm256_and_ps(f.odd1, magnitude));
  int32_t t = 2;
  for (; t + 1 < len; t += 2) {
    const __m256 m0 = two_step(f.a, f.b, f.even1, f.even2, x + t - 2);
    const __m256 m1 = two_step(f.a, f.b, f.odd1, f.odd2, x + t - 1);
    peak = _mm256_max_ps(peak, _mm256_max_ps(m0, m1));
  }
  const bool odd_len = t < len;  // one even sample left: y(len − 1)
  if (odd_len) peak = _mm256_max_ps(peak, two_step(f.a, f.b, f.even1, f.even2, x + t - 2));
  // The last state is the chain the last sample belongs to, the one before it the other.
  _mm256_storeu_ps(job.y1, odd_len ? f.even1 : f.odd1);
  _mm256_storeu_ps(job.y2, odd_len ? f.odd1 : f.even1);
  _mm256_storeu_ps(job.peak, peak);
}

}  // namespace

// The jobs in lock step, fused multiply-adds; the samples as floats once per job.
SIGVOX_AVX2_FMA void goertzel_float_avx2(goertzel_float_job *jobs, int count, int32_t len) {
  if (len > goertzel_float_max_len) {
    goertzel_float_reference(jobs, count, len);
    return;
  }
  switch (count) {
  case 1:
    if (len >= 4)
      float_run_two_step(jobs[0], len);
    else
      float_run<1>(jobs, len);
    break;
  case 2:
    float_run<2>(jobs, len);
    break;
  case 3:
    float_run<3>(jobs, len);
    break;
  case 4:
    float_run<4>(jobs, len);
    break;
  default:
    goertzel_float_reference(jobs, count, len);
    break;
  }
}

namespace {

template <int Singles>
SIGVOX_AVX2_FMA void float_single_dispatch(goertzel_float_job *jobs, int count, goertzel_single_job *single,
                                           int32_t len) {
  switch (count) {
  case 0:
    float_run<0, Singles>(jobs, len, single);
    break;
  case 1:
    float_run<1, Singles>(jobs, len, single);
    break;
  case 2:
    float_run<2, Singles>(jobs, len, single);
    break;
  case 3:
    float_run<3, Singles>(jobs, len, single);
    break;
  default:
    float_run<4, Singles>(jobs, len, single);
    break;
  }
}

}  // namespace

// The integer filters' chains, one step a sample, with the floating-point jobs in their shadow
// (one step per sample each: their chains are the shorter).
SIGVOX_AVX2_FMA void goertzel_float_single_avx2(goertzel_float_job *jobs, int count, goertzel_single_job *single,
                                                int32_t len) {
  if (len > goertzel_float_max_len || count < 0 || count > goertzel_float_max_jobs) {
    goertzel_float_single_reference(jobs, count, single, len);
    return;
  }
  if (single->second) {
    float_single_dispatch<2>(jobs, count, single, len);
  } else {
    float_single_dispatch<1>(jobs, count, single, len);
  }
}

namespace {

// The integer job's loop of bank_run<1, true> with the floating-point jobs' steps (one step per
// sample, whose chain is shorter than the integer one) in the same loop.
template <int Floats>
SIGVOX_AVX2_FMA void mixed_run(goertzel_bank_job &bank, goertzel_float_job *floats, int32_t len) {
  alignas(32) float xf[goertzel_float_max_len];
  const int16_t *x = bank.samples;
  samples_as_floats(x, len, xf);  // the floating-point jobs share the bank's samples
  float_lanes f0 = float_lanes_of(floats[0]), f1 = f0;
  if (Floats > 1) f1 = float_lanes_of(floats[1]);
  __m256 peak = _mm256_setzero_ps();
  const __m256i coef = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bank.coef));
  __m256i shift = _mm256_setzero_si256(), s1 = _mm256_setzero_si256(), s2 = _mm256_setzero_si256();
  const bool squares = bank.square_sum_wanted;
  float square_sum = 0.0f;
  const __m256i limit = _mm256_set1_epi32(32768);
  bool wide = false;  // some |s1| above 32768: the wide product until none is
  for (int32_t t = 0; t < len; ++t) {
    const __m256 m0 = float_lanes_step(f0, xf + t);
    const __m256 m1 = Floats > 1 ? float_lanes_step(f1, xf + t) : m0;
    peak = _mm256_max_ps(peak, _mm256_max_ps(m0, m1));
    if (squares) square_sum += static_cast<float>(static_cast<int32_t>(x[t]) * x[t]);
    __m256i input = _mm256_sub_epi32(input_of(x + t, shift), s2);
    if (__builtin_expect(!wide, 1)) {
      __asm__("" : "+x"(input));  // one addition after the multiply, not two
      const __m256i v = _mm256_add_epi32(product_narrow(s1, coef), input);
      s2 = s1;
      s1 = v;
      const __m256i due = _mm256_cmpgt_epi32(_mm256_abs_epi32(v), limit);
      if (__builtin_expect(_mm256_testz_si256(due, due), 1)) continue;
      const __m256i one = _mm256_srli_epi32(due, 31);
      s1 = _mm256_srav_epi32(s1, one);
      s2 = _mm256_srav_epi32(s2, one);
      shift = _mm256_add_epi32(shift, one);
    } else {
      const __m256i c2e = _mm256_slli_epi64(_mm256_and_si256(coef, _mm256_set1_epi64x(0xFFFFFFFF)), 1);
      const __m256i c2o = _mm256_srli_epi64(coef, 31);
      const __m256i v = _mm256_add_epi32(product_wide(s1, c2e, c2o), input);
      const __m256i one = _mm256_srli_epi32(above_32768(v), 31);
      s2 = _mm256_srav_epi32(s1, one);
      s1 = _mm256_srav_epi32(v, one);
      shift = _mm256_add_epi32(shift, one);
    }
    const __m256i a = above_32768(s1);
    wide = !_mm256_testz_si256(a, a);
  }
  bank_energies(s1, s2, shift, coef, bank.energy);
  if (squares) bank.square_sum = square_sum;
  float_lanes_store(f0, peak, floats[0]);
  if (Floats > 1) float_lanes_store(f1, peak, floats[1]);
}

}  // namespace

SIGVOX_AVX2_FMA void goertzel_mixed_avx2(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len) {
  bool side_by_side = len <= goertzel_float_max_len && count >= 1 && count <= goertzel_mixed_max_float;
  for (int j = 0; j < count; ++j) side_by_side = side_by_side && floats[j].samples == bank->samples;
  for (int32_t c : bank->coef) side_by_side = side_by_side && c >= 0 && c <= 65535;
  if (!side_by_side) {
    goertzel_bank_avx2(bank, 1, len);
    if (count > 0) goertzel_float_avx2(floats, count, len);
    return;
  }
  if (count == 1)
    mixed_run<1>(*bank, floats, len);
  else
    mixed_run<2>(*bank, floats, len);
}

// goertzel_bounds8's steps on all eight lanes at once (see goertzel.cpp for why they hold).
SIGVOX_AVX2 void goertzel_bounds_avx2(const float *y1, const float *y2, const float *peak, const int32_t *coef,
                                      int32_t len, float *lo, float *hi) {
  const __m256 n = _mm256_set1_ps(static_cast<float>(len));
  const __m256 n1 = _mm256_set1_ps(static_cast<float>(len) + 1.0f);
  const __m256 up18 = _mm256_set1_ps(1.0f + 0x1p-18f);
  const __m256 up20 = _mm256_set1_ps(1.0f + 0x1p-20f);
  const __m256 down20 = _mm256_set1_ps(1.0f - 0x1p-20f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef))),
                                 _mm256_set1_ps(1.0f / 32768.0f));
  const __m256 sin2 = _mm256_sub_ps(one, _mm256_mul_ps(_mm256_mul_ps(a, a), _mm256_set1_ps(0.25f)));
  // The reciprocals from the estimates (within 1.5 × 2^−12 of the true values), raised by
  // 2^−9 to lie above them: a little looser, and no division on the way to the bounds.
  const __m256 up9 = _mm256_set1_ps(1.0f + 0x1p-9f);
  const __m256 inv_sin = _mm256_mul_ps(
      _mm256_rsqrt_ps(_mm256_mul_ps(_mm256_max_ps(sin2, _mm256_set1_ps(1e-30f)), _mm256_set1_ps(1.0f - 0x1p-18f))),
      up9);
  const __m256 pk = _mm256_loadu_ps(peak);
  const __m256 inv_sin2 = _mm256_mul_ps(_mm256_mul_ps(inv_sin, _mm256_rcp_ps(_mm256_max_ps(a, _mm256_set1_ps(1e-3f)))),
                                        up9);  // 1 / |sin 2θ|
  const __m256 F = _mm256_mul_ps(
      _mm256_add_ps(
          _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(n, _mm256_set1_ps(0x1p-22f)),
                                      _mm256_add_ps(_mm256_set1_ps(32768.0f), _mm256_mul_ps(_mm256_set1_ps(4.0f), pk))),
                        inv_sin),
          _mm256_mul_ps(
              _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(n, _mm256_set1_ps(0.5f)), one), _mm256_set1_ps(0x1p-22f)),
              _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(262144.0f), _mm256_mul_ps(_mm256_set1_ps(4.0f), pk)),
                            inv_sin2))),
      up18);
  const __m256 room =
      _mm256_sub_ps(_mm256_set1_ps(16384.0f), _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(n1, n1), inv_sin), up18));
  // Down to a power of two, as P is one: the exponent's bits alone (P ≥ 1 is a normal number).
  const __m256 P = _mm256_and_ps(
      _mm256_max_ps(one,
                    _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(pk, F), _mm256_rcp_ps(_mm256_max_ps(room, one))), up9)),
      _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000)));
  const __m256 half2 = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(a, _mm256_set1_ps(0.5f))), _mm256_set1_ps(0.5f));
  const __m256 inv_half = _mm256_mul_ps(
      _mm256_rsqrt_ps(_mm256_mul_ps(_mm256_max_ps(half2, _mm256_set1_ps(1e-30f)), _mm256_set1_ps(1.0f - 0x1p-18f))),
      up9);
  const __m256 L = _mm256_mul_ps(
      _mm256_sqrt_ps(_mm256_mul_ps(_mm256_mul_ps(n, _mm256_set1_ps(0.5f)), _mm256_add_ps(n, inv_sin))), up18);
  const __m256 steps =
      _mm256_blendv_ps(_mm256_add_ps(_mm256_add_ps(L, _mm256_set1_ps(4.0f)), _mm256_add_ps(inv_half, inv_half)),
                       _mm256_mul_ps(_mm256_add_ps(L, inv_half), _mm256_set1_ps(0.5f)),
                       _mm256_cmp_ps(P, one, _CMP_EQ_OQ));  // never renormalised
  const __m256 delta2 = _mm256_add_ps(
      _mm256_mul_ps(
          _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(steps, P), inv_sin), F)), up18),
      _mm256_set1_ps(1e-3f));
  const __m256 u = _mm256_loadu_ps(y1), v = _mm256_loadu_ps(y2);
  const __m256 sum = _mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v));
  const __m256 q = _mm256_sub_ps(sum, _mm256_mul_ps(_mm256_mul_ps(a, u), v));
  const __m256 err = _mm256_mul_ps(sum, _mm256_set1_ps(0x1p-20f));
  const __m256 r_hi = _mm256_add_ps(_mm256_mul_ps(_mm256_sqrt_ps(_mm256_add_ps(q, err)), up20), delta2);
  const __m256 r_lo =
      _mm256_sub_ps(_mm256_mul_ps(_mm256_sqrt_ps(_mm256_max_ps(_mm256_sub_ps(q, err), zero)), down20), delta2);
  const __m256 usable = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(room, _mm256_set1_ps(1024.0f), _CMP_GT_OQ),
                                                    _mm256_cmp_ps(F, _mm256_set1_ps(1e12f), _CMP_LT_OQ)),
                                      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(sin2, zero, _CMP_GT_OQ),
                                                                  _mm256_cmp_ps(a, _mm256_set1_ps(1e-3f), _CMP_GT_OQ)),
                                                    _mm256_cmp_ps(half2, _mm256_set1_ps(1e-6f), _CMP_GT_OQ)));
  const __m256 l = _mm256_and_ps(_mm256_and_ps(usable, _mm256_cmp_ps(r_lo, zero, _CMP_GT_OQ)),
                                 _mm256_mul_ps(_mm256_mul_ps(r_lo, r_lo), down20));
  const __m256 h = _mm256_mul_ps(
      _mm256_add_ps(_mm256_mul_ps(r_hi, r_hi), _mm256_mul_ps(_mm256_set1_ps(65536.0f), _mm256_mul_ps(P, P))), up20);
  _mm256_storeu_ps(lo, l);
  _mm256_storeu_ps(hi, _mm256_blendv_ps(_mm256_set1_ps(INFINITY), h, usable));
}

// As on SSE2, sixteen samples at a time; the last few from the last sixteen, those already
// summed masked off.
SIGVOX_AVX2 inline __m256i add_squares(__m256i acc, __m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pairs = _mm256_madd_epi16(v, v);  // up to 2^31 each: unsigned 32-bit
  return _mm256_add_epi64(acc,
                          _mm256_add_epi64(_mm256_unpacklo_epi32(pairs, zero), _mm256_unpackhi_epi32(pairs, zero)));
}

SIGVOX_AVX2 int64_t square_sum_i16_avx2(const int16_t *x, int32_t n) {
  if (n < 16) return square_sum_i16_sse2(x, n);
  __m256i acc = _mm256_setzero_si256();
  int32_t t = 0;
  for (; t + 16 <= n; t += 16) acc = add_squares(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + t)));
  if (t < n) {
    const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i fresh = _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(static_cast<int16_t>(15 - (n - t))));
    acc = add_squares(acc, _mm256_and_si256(fresh, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + n - 16))));
  }
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                       static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
  return static_cast<int64_t>(sum);
}

SIGVOX_AVX2 int32_t peak_i16_avx2(const int16_t *x, int32_t n) {
  if (n < 16) return peak_i16_reference(x, n);
  __m256i high = _mm256_setzero_si256(), low = _mm256_setzero_si256();
  int32_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + t));
    high = _mm256_max_epi16(high, v);
    low = _mm256_min_epi16(low, v);
  }
  if (t < n) {  // the last sixteen, some of them seen already, which changes no extreme
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + n - 16));
    high = _mm256_max_epi16(high, v);
    low = _mm256_min_epi16(low, v);
  }
  __m128i h = _mm_max_epi16(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1));
  __m128i l = _mm_min_epi16(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
  h = _mm_max_epi16(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
  l = _mm_min_epi16(l, _mm_shuffle_epi32(l, _MM_SHUFFLE(1, 0, 3, 2)));
  h = _mm_max_epi16(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
  l = _mm_min_epi16(l, _mm_shuffle_epi32(l, _MM_SHUFFLE(2, 3, 0, 1)));
  h = _mm_max_epi16(h, _mm_srli_epi32(h, 16));
  l = _mm_min_epi16(l, _mm_srli_epi32(l, 16));
  const int32_t most = static_cast<int16_t>(_mm_cvtsi128_si32(h));
  const int32_t least = static_cast<int16_t>(_mm_cvtsi128_si32(l));
  return most > -least ? most : -least;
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

}  // namespace

// Four outputs per vector, thirteen vectors (52 outputs) at a time; each output's sum runs
// over k in order.
SIGVOX_AVX2 void prefilter_sums_avx2(const double *c, const double *w, double *y, int32_t count) {
  int32_t t = 0;
  for (; t + 52 <= count; t += 52) prefilter_group<13>(c, w + t, y + t);
  for (; t + 16 <= count; t += 16) prefilter_group<4>(c, w + t, y + t);
  for (; t + 4 <= count; t += 4) prefilter_group<1>(c, w + t, y + t);
  if (t < count) prefilter_sums_reference(c, w + t, y + t, count - t);
}

namespace {

// G vectors (4·G outputs) with the taps taken by their position modulo 4: tap k of vector g
// reads w + 4g + k, which is tap k − 4 of vector g + 1, and its mirror w + 4g + 66 − k, tap
// k + 4 of vector g − 1; so one pass over a residue loads each window vector once for all
// G output vectors and, for G = 4, the loads no longer bound the sums.
template <int G>
SIGVOX_AVX2_FMA inline void prefilter_pairs_by_residue(const double *c, const double *w, double *y) {
  __m256d acc[G];
  const __m256d c0 = _mm256_set1_pd(c[0]), c33 = _mm256_set1_pd(c[33]);
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    acc[g] = _mm256_fmadd_pd(c33, _mm256_loadu_pd(w + 4 * g + 33), _mm256_mul_pd(c0, _mm256_loadu_pd(w + 4 * g)));
  }
#pragma GCC unroll 4
  for (int k0 = 1; k0 <= 4; ++k0) {
    __m256d near[G + 7], far[G + 7];  // w + k0 + 4j and w + 66 − k0 + 4(j − 7)
#pragma GCC unroll 11
    for (int j = 0; j < G + 7; ++j) {
      near[j] = _mm256_loadu_pd(w + k0 + 4 * j);
      far[j] = _mm256_loadu_pd(w + 66 - k0 + 4 * (j - 7));
    }
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) {
      const __m256d ck = _mm256_set1_pd(c[k0 + 4 * m]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        acc[g] = _mm256_fmadd_pd(ck, _mm256_add_pd(near[g + m], far[g - m + 7]), acc[g]);
      }
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) _mm256_storeu_pd(y + 4 * g, acc[g]);
}

}  // namespace

// Four outputs per vector, four vectors (16 outputs) at a time.
SIGVOX_AVX2_FMA void prefilter_pairs_avx2(const double *c, const double *w, double *y, int32_t count) {
  int32_t t = 0;
  for (; t + 16 <= count; t += 16) prefilter_pairs_by_residue<4>(c, w + t, y + t);
  for (; t + 4 <= count; t += 4) prefilter_pairs_by_residue<1>(c, w + t, y + t);
  if (t < count) prefilter_pairs_reference(c, w + t, y + t, count - t);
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

}  // namespace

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

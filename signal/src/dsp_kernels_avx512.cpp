// AVX-512 forms of the floating-point Goertzel banks (native x86-64 build, chosen at run time
// when the processor has AVX-512): two jobs in one register. Every other kernel of the path is
// the AVX2 one. Same results as the reference forms in dsp_kernels.cpp, see there; the
// floating-point states differ from the other paths' only in their roundings, which
// goertzel_bounds covers.
#include "dsp_kernels.h"

#ifdef SIGVOX_DSP_AVX512

// GCC 12 takes the undefined pass-through operands inside some AVX-512 intrinsics (the
// conversions, inserts and permutes used here) for uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "goertzel.h"

#define SIGVOX_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace {

// Two jobs share a register with their lanes interleaved: lane 2i is filter i of the first job,
// lane 2i + 1 filter i of the second. A step's input, x_first(t) beside x_second(t), is then
// one 64-bit broadcast of the pair from samples laid out that way.
struct pair_lanes {
  __m512 a, y1, y2;
};

// The pair's samples as floats, interleaved: xy[2t] from first, xy[2t + 1] from second.
SIGVOX_AVX512 inline void interleave_samples(const int16_t *first, const int16_t *second, int32_t len, float *xy) {
  const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  int32_t t = 0;
  for (; t + 16 <= len; t += 16) {
    const __m512 a =
        _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(first + t))));
    const __m512 b =
        _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(second + t))));
    _mm512_store_ps(xy + 2 * t, _mm512_permutex2var_ps(a, low, b));
    _mm512_store_ps(xy + 2 * t + 16, _mm512_permutex2var_ps(a, high, b));
  }
  for (; t < len; ++t) {
    xy[2 * t] = static_cast<float>(first[t]);
    xy[2 * t + 1] = static_cast<float>(second[t]);
  }
}

// first and second (null: lanes nobody reads, coefficient 0, on first's samples).
SIGVOX_AVX512 inline pair_lanes pair_start(const goertzel_float_job &first, const goertzel_float_job *second,
                                           int32_t len, float *xy) {
  interleave_samples(first.samples, second != nullptr ? second->samples : first.samples, len, xy);
  const __m512i spread = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first.coef));
  const __m256i c2 =
      second != nullptr ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(second->coef)) : _mm256_setzero_si256();
  const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(c1), c2, 1);
  const __m512 a =
      _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_permutexvar_epi32(spread, both)), _mm512_set1_ps(1.0f / 32768.0f));
  return {a, _mm512_setzero_ps(), _mm512_setzero_ps()};
}

// A step; returns |y|.
SIGVOX_AVX512 inline __m512 pair_step(pair_lanes &f, const float *xy) {
  double pair;
  __builtin_memcpy(&pair, xy, sizeof pair);
  const __m512 x = _mm512_castpd_ps(_mm512_set1_pd(pair));
  const __m512 y = _mm512_fmadd_ps(f.a, f.y1, _mm512_sub_ps(x, f.y2));
  f.y2 = f.y1;
  f.y1 = y;
  return _mm512_abs_ps(y);
}

// Even lanes (the first job's) to the low half, odd lanes to the high half.
SIGVOX_AVX512 inline __m512 split(__m512 v) {
  const __m512i order = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  return _mm512_permutexvar_ps(order, v);
}

SIGVOX_AVX512 inline __m256 upper(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

SIGVOX_AVX512 inline void pair_store(const pair_lanes &f, goertzel_float_job &first, goertzel_float_job *second) {
  const __m512 y1 = split(f.y1), y2 = split(f.y2);
  _mm256_storeu_ps(first.y1, _mm512_castps512_ps256(y1));
  _mm256_storeu_ps(first.y2, _mm512_castps512_ps256(y2));
  if (second != nullptr) {
    _mm256_storeu_ps(second->y1, upper(y1));
    _mm256_storeu_ps(second->y2, upper(y2));
  }
}

// Three or four jobs as two pairs, one peak for all (the largest |y| of lane i in every job, a
// bound of each job's own), and, when single is given, its one or two integer filters' chains
// beside them.
template <int Singles>
SIGVOX_AVX512 void pairs_run(goertzel_float_job *jobs, int count, int32_t len, goertzel_single_job *single) {
  constexpr bool Single = Singles > 0;
  alignas(64) float xy[2][2 * goertzel_float_max_len];
  goertzel_float_job *second = count > 3 ? &jobs[3] : nullptr;
  pair_lanes p0 = pair_start(jobs[0], &jobs[1], len, xy[0]);
  pair_lanes p1 = pair_start(jobs[2], second, len, xy[1]);
  goertzel_chain chain, chain2;
  const int16_t *in = Single ? single->samples : nullptr;
  const int32_t coef = Single ? single->coef : 0;
  const int32_t coef2 = Singles > 1 ? single->coef2 : 0;
  __m512 peak = _mm512_setzero_ps();
  for (int32_t t = 0; t < len; ++t) {
    if (Single) chain.step(coef, in[t]);
    if (Singles > 1) chain2.step(coef2, in[t]);
    const __m512 m0 = pair_step(p0, xy[0] + 2 * t);
    const __m512 m1 = pair_step(p1, xy[1] + 2 * t);
    peak = _mm512_max_ps(peak, _mm512_max_ps(m0, m1));
  }
  pair_store(p0, jobs[0], &jobs[1]);
  pair_store(p1, jobs[2], second);
  const __m512 halves = split(peak);
  const __m256 lane_peak = _mm256_max_ps(_mm512_castps512_ps256(halves), upper(halves));
  for (int j = 0; j < count; ++j) _mm256_storeu_ps(jobs[j].peak, lane_peak);
  if (Single) single->energy = chain.energy(coef);
  if (Singles > 1) single->energy2 = chain2.energy(coef2);
}

// The pre-filter's pair sums of 8 × Vectors outputs, eight to a register, as the AVX2 form
// forms them four to a register.
template <int Vectors>
SIGVOX_AVX512 inline void prefilter_pairs_group(const double *c, const double *w, double *y) {
  __m512d acc[Vectors];
  const __m512d c0 = _mm512_set1_pd(c[0]), c33 = _mm512_set1_pd(c[33]);
#pragma GCC unroll 16
  for (int g = 0; g < Vectors; ++g) {
    acc[g] = _mm512_fmadd_pd(c33, _mm512_loadu_pd(w + 8 * g + 33), _mm512_mul_pd(c0, _mm512_loadu_pd(w + 8 * g)));
  }
  for (int k = 1; k <= 32; ++k) {
    const __m512d ck = _mm512_set1_pd(c[k]);
#pragma GCC unroll 16
    for (int g = 0; g < Vectors; ++g) {
      const double *at = w + 8 * g;
      acc[g] = _mm512_fmadd_pd(ck, _mm512_add_pd(_mm512_loadu_pd(at + k), _mm512_loadu_pd(at + 66 - k)), acc[g]);
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < Vectors; ++g) _mm512_storeu_pd(y + 8 * g, acc[g]);
}

}  // namespace

// Thirteen registers at a time (a block's 104 padded outputs in one go), then single ones; the
// AVX2 form takes what is left.
SIGVOX_AVX512 void prefilter_pairs_avx512(const double *c, const double *w, double *y, int32_t count) {
  int32_t t = 0;
  for (; t + 104 <= count; t += 104) prefilter_pairs_group<13>(c, w + t, y + t);
  for (; t + 8 <= count; t += 8) prefilter_pairs_group<1>(c, w + t, y + t);
  if (t < count) prefilter_pairs_avx2(c, w + t, y + t, count - t);
}

// Three or four jobs two to a register; one or two, whose chains take the time, as the AVX2
// path runs them (two steps at a time).
SIGVOX_AVX512 void goertzel_float_avx512(goertzel_float_job *jobs, int count, int32_t len) {
  if (count < 3 || count > goertzel_float_max_jobs || len > goertzel_float_max_len) {
    goertzel_float_avx2(jobs, count, len);
    return;
  }
  pairs_run<0>(jobs, count, len, nullptr);
}

SIGVOX_AVX512 void goertzel_float_single_avx512(goertzel_float_job *jobs, int count, goertzel_single_job *single,
                                                int32_t len) {
  if (count < 3 || count > goertzel_float_max_jobs || len > goertzel_float_max_len) {
    goertzel_float_single_avx2(jobs, count, single, len);
    return;
  }
  if (single->second)
    pairs_run<2>(jobs, count, len, single);
  else
    pairs_run<1>(jobs, count, len, single);
}

#endif

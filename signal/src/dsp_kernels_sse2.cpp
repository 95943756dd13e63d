// SSE2 forms of the inner loops: what every processor of the 32-bit DLL has, and the native
// build's path on processors without AVX2. Same results as the reference forms in
// dsp_kernels.cpp, see there.
#include "dsp_kernels.h"

#ifdef SIGVOX_DSP_X86

#include <emmintrin.h>

#include "goertzel.h"

namespace {

// Eight filters of a job in two registers of 32-bit lanes. SSE2 has no 32-bit multiply and no
// per-lane shift, so a step works on 16-bit values where it can:
//  - coef × s1 while every |s1| ≤ 32767: the 16 × 16 → 32-bit products of s1 (packed to 16
//    bits, exactly) and coef (0 to 65535): the low halves, and the high halves of the signed
//    products with coef read as signed, plus s1 where coef ≥ 32768 (which reads coef − 65536);
//  - x >> k for k = min(shift, 15) (16-bit x gives the same for any k ≥ 15): the high half of
//    (x + 32768) × 2^(16 − k), less 2^(15 − k); for k = 0, x + 32768 less 32768.
// The renormalisation is made in the registers; the steps while some |s1| is above 32767 (after
// halving a v beyond ±65534, or a v of ±32768) go through the scalar filter step, then the
// vector run resumes.
struct bank_state {
  int32_t s1[8], s2[8], shift[8];
};

// Input multiplier, pass mask and bias of each lane for its shift.
void input_terms(const bank_state &b, __m128i &mul, __m128i &pass, __m128i &bias) {
  alignas(16) uint16_t m[8], p[8], c[8];
  for (int i = 0; i < 8; ++i) {
    const int32_t k = b.shift[i] < 15 ? b.shift[i] : 15;
    m[i] = k == 0 ? 0 : static_cast<uint16_t>(1u << (16 - k));
    p[i] = k == 0 ? 0xFFFF : 0;
    c[i] = static_cast<uint16_t>(1u << (15 - k));
  }
  mul = _mm_load_si128(reinterpret_cast<const __m128i *>(m));
  pass = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
  bias = _mm_load_si128(reinterpret_cast<const __m128i *>(c));
}

// |v| > limit in each 32-bit lane, as all ones (limit 0 to 65535).
inline __m128i outside(__m128i v, int32_t limit) {
  // v + limit above 2·limit, unsigned.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  return _mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(v, _mm_set1_epi32(limit)), flip),
                         _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(2 * limit) ^ 0x80000000u)));
}

// Vector steps from sample t on, renormalising in the registers, until the end or a step
// after which some |s1| is above 32767 (that step is done, renormalisation included); returns
// the next sample.
int32_t vector_run(const goertzel_bank_job &job, bank_state &b, int32_t t, int32_t len, bool squares,
                   float &square_sum) {
  alignas(16) uint16_t c16[8], chigh[8];
  for (int i = 0; i < 8; ++i) {
    c16[i] = static_cast<uint16_t>(job.coef[i]);
    chigh[i] = job.coef[i] >= 32768 ? 0xFFFF : 0;
  }
  const __m128i coef = _mm_load_si128(reinterpret_cast<const __m128i *>(c16));
  const __m128i coef_high = _mm_load_si128(reinterpret_cast<const __m128i *>(chigh));
  __m128i in_mul, in_pass, in_bias;
  input_terms(b, in_mul, in_pass, in_bias);
  __m128i s1a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.s1));
  __m128i s1b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.s1 + 4));
  __m128i s2a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.s2));
  __m128i s2b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.s2 + 4));
  __m128i sha = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.shift));
  __m128i shb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.shift + 4));
  while (t < len) {
    const int32_t x = job.samples[t];
    if (squares) square_sum += static_cast<float>(x * x);
    const __m128i xu = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(x + 32768)));
    const __m128i xs = _mm_sub_epi16(_mm_add_epi16(_mm_mulhi_epu16(xu, in_mul), _mm_and_si128(xu, in_pass)), in_bias);
    const __m128i xs_sign = _mm_srai_epi16(xs, 15);
    const __m128i s16 = _mm_packs_epi32(s1a, s1b);
    const __m128i lo = _mm_mullo_epi16(s16, coef);
    const __m128i hi = _mm_add_epi16(_mm_mulhi_epi16(s16, coef), _mm_and_si128(s16, coef_high));
    const __m128i pa = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15);
    const __m128i pb = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15);
    const __m128i va = _mm_add_epi32(pa, _mm_sub_epi32(_mm_unpacklo_epi16(xs, xs_sign), s2a));
    const __m128i vb = _mm_add_epi32(pb, _mm_sub_epi32(_mm_unpackhi_epi16(xs, xs_sign), s2b));
    s2a = s1a;
    s2b = s1b;
    s1a = va;
    s1b = vb;
    ++t;
    const __m128i wide = _mm_or_si128(outside(va, 32767), outside(vb, 32767));
    if (_mm_movemask_epi8(wide) == 0) continue;
    // Renormalisation where |v| > 32768: both states halve, the exponent and the input terms
    // move on (k stops at 15).
    const __m128i ra = outside(va, 32768);
    const __m128i rb = outside(vb, 32768);
    s1a = _mm_or_si128(_mm_and_si128(ra, _mm_srai_epi32(s1a, 1)), _mm_andnot_si128(ra, s1a));
    s1b = _mm_or_si128(_mm_and_si128(rb, _mm_srai_epi32(s1b, 1)), _mm_andnot_si128(rb, s1b));
    s2a = _mm_or_si128(_mm_and_si128(ra, _mm_srai_epi32(s2a, 1)), _mm_andnot_si128(ra, s2a));
    s2b = _mm_or_si128(_mm_and_si128(rb, _mm_srai_epi32(s2b, 1)), _mm_andnot_si128(rb, s2b));
    sha = _mm_sub_epi32(sha, ra);
    shb = _mm_sub_epi32(shb, rb);
    const __m128i r16 = _mm_packs_epi32(ra, rb);
    const __m128i step = _mm_andnot_si128(_mm_cmpeq_epi16(in_mul, _mm_set1_epi16(2)), r16);  // k < 15
    const __m128i next_mul = _mm_or_si128(_mm_and_si128(in_pass, _mm_set1_epi16(static_cast<int16_t>(0x8000))),
                                          _mm_andnot_si128(in_pass, _mm_srli_epi16(in_mul, 1)));
    in_mul = _mm_or_si128(_mm_and_si128(step, next_mul), _mm_andnot_si128(step, in_mul));
    in_bias = _mm_or_si128(_mm_and_si128(step, _mm_srli_epi16(in_bias, 1)), _mm_andnot_si128(step, in_bias));
    in_pass = _mm_andnot_si128(step, in_pass);
    if (_mm_movemask_epi8(_mm_or_si128(outside(s1a, 32767), outside(s1b, 32767))) != 0) break;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(b.s1), s1a);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(b.s1 + 4), s1b);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(b.s2), s2a);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(b.s2 + 4), s2b);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(b.shift), sha);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(b.shift + 4), shb);
  return t;
}

void bank_job(goertzel_bank_job &job, int32_t len, bool squares) {
  bank_state b{};
  float square_sum = 0.0f;
  int32_t t = 0;
  while (t < len) {
    t = vector_run(job, b, t, len, squares, square_sum);
    // Steps through the scalar filter while some |s1| is above the 16-bit range.
    for (;;) {
      bool narrow = true;
      for (int32_t v : b.s1) narrow = narrow && v >= -32767 && v <= 32767;
      if (narrow || t >= len) break;
      const int16_t x = job.samples[t];
      if (squares) square_sum += static_cast<float>(static_cast<int32_t>(x) * x);
      for (int i = 0; i < 8; ++i) {
        goertzel_filter f{b.s2[i], b.s1[i], b.shift[i], job.coef[i]};
        goertzel_step(&f, x);
        b.s2[i] = f.s2;
        b.s1[i] = f.s1;
        b.shift[i] = f.shift;
      }
      ++t;
    }
  }
  for (int i = 0; i < 8; ++i) job.energy[i] = goertzel_energy_inline(b.s2[i], b.s1[i], b.shift[i], job.coef[i]);
  if (squares) job.square_sum = square_sum;
}

}  // namespace

void goertzel_bank_sse2(goertzel_bank_job *jobs, int count, int32_t len) {
  for (int j = 0; j < count; ++j) {
    bool usable = true;  // the products above hold for coef 0 to 65535
    for (int32_t c : jobs[j].coef) usable = usable && c >= 0 && c <= 65535;
    if (usable) {
      bank_job(jobs[j], len, j == 0 && jobs[0].square_sum_wanted);
    } else {
      goertzel_bank_reference(&jobs[j], 1, len);
    }
  }
}

namespace {

// len samples as floats into x (aligned), eight at a time: each sample in the high half of a
// 32-bit lane, shifted down with its sign.
void samples_as_floats(const int16_t *in, int32_t len, float *x) {
  int32_t t = 0;
  for (; t + 8 <= len; t += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + t));
    _mm_store_ps(x + t, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)));
    _mm_store_ps(x + t + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)));
  }
  for (; t < len; ++t) x[t] = static_cast<float>(in[t]);
}

// Jobs jobs in lock step, one step a sample, each job's eight filters in two registers and one
// peak per half for all of them (the largest |y| of the lane in every job, a bound of each
// job's own). With the job count fixed the compiler keeps the states in registers, which a
// count known only at run time leaves in memory. With Singles, single's integer filter (and
// with 2 its second) steps in the same loop: its chain sets the pace, the float steps fill its
// shadow.
template <int Jobs, int Singles = 0>
void float_lockstep(goertzel_float_job *jobs, int32_t len, goertzel_single_job *single = nullptr) {
  constexpr bool Single = Singles > 0;
  goertzel_chain chain, chain2;
  const int16_t *in = Single ? single->samples : nullptr;
  const int32_t coef = Single ? single->coef : 0;
  const int32_t coef2 = Singles > 1 ? single->coef2 : 0;
  alignas(16) float x[Jobs > 0 ? Jobs : 1][goertzel_float_max_len];
  __m128 a[Jobs][2], y1[Jobs][2], y2[Jobs][2];
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 peak[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
#pragma GCC unroll 4
  for (int j = 0; j < Jobs; ++j) {
    samples_as_floats(jobs[j].samples, len, x[j]);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      a[j][h] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(jobs[j].coef + 4 * h))),
                           _mm_set1_ps(1.0f / 32768.0f));
      y1[j][h] = y2[j][h] = _mm_setzero_ps();
    }
  }
  // Two samples a turn, the states' roles swapped instead of moved: y2 takes the newer state,
  // then y1 the one after. x − y2 is formed off the chain, which is then a multiply and an add.
  int32_t t = 0;
  for (; t + 2 <= len; t += 2) {
    if (Single) chain.step(coef, in[t]);
    if (Singles > 1) chain2.step(coef2, in[t]);
    if (Single) chain.step(coef, in[t + 1]);
    if (Singles > 1) chain2.step(coef2, in[t + 1]);
#pragma GCC unroll 4
    for (int j = 0; j < Jobs; ++j) {
      const __m128 xt = _mm_set1_ps(x[j][t]);
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        y2[j][h] = _mm_add_ps(_mm_mul_ps(a[j][h], y1[j][h]), _mm_sub_ps(xt, y2[j][h]));
        peak[h] = _mm_max_ps(peak[h], _mm_and_ps(y2[j][h], magnitude));
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < Jobs; ++j) {
      const __m128 xt = _mm_set1_ps(x[j][t + 1]);
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        y1[j][h] = _mm_add_ps(_mm_mul_ps(a[j][h], y2[j][h]), _mm_sub_ps(xt, y1[j][h]));
        peak[h] = _mm_max_ps(peak[h], _mm_and_ps(y1[j][h], magnitude));
      }
    }
  }
  for (; t < len; ++t) {
    if (Single) chain.step(coef, in[t]);
    if (Singles > 1) chain2.step(coef2, in[t]);
#pragma GCC unroll 4
    for (int j = 0; j < Jobs; ++j) {
      const __m128 xt = _mm_set1_ps(x[j][t]);
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const __m128 y = _mm_add_ps(_mm_mul_ps(a[j][h], y1[j][h]), _mm_sub_ps(xt, y2[j][h]));
        y2[j][h] = y1[j][h];
        y1[j][h] = y;
        peak[h] = _mm_max_ps(peak[h], _mm_and_ps(y, magnitude));
      }
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < Jobs; ++j) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      _mm_storeu_ps(jobs[j].y1 + 4 * h, y1[j][h]);
      _mm_storeu_ps(jobs[j].y2 + 4 * h, y2[j][h]);
      _mm_storeu_ps(jobs[j].peak + 4 * h, peak[h]);
    }
  }
  if (Single) single->energy = chain.energy(coef);
  if (Singles > 1) single->energy2 = chain2.energy(coef2);
}

#if !defined(__x86_64__)
// Jobs in lock step with their states in memory, for the 32-bit build: its eight registers hold
// one job's states only, and for two or more jobs the loads and stores cost less than running
// the jobs in turn, each bound by its own two chains.
void float_lockstep_in_memory(goertzel_float_job *jobs, int count, int32_t len) {
  alignas(16) float x[goertzel_float_max_jobs][goertzel_float_max_len];
  __m128 a[goertzel_float_max_jobs][2], y1[goertzel_float_max_jobs][2], y2[goertzel_float_max_jobs][2],
      peak[goertzel_float_max_jobs][2];
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  for (int j = 0; j < count; ++j) {
    samples_as_floats(jobs[j].samples, len, x[j]);
    for (int h = 0; h < 2; ++h) {
      a[j][h] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(jobs[j].coef + 4 * h))),
                           _mm_set1_ps(1.0f / 32768.0f));
      y1[j][h] = y2[j][h] = peak[j][h] = _mm_setzero_ps();
    }
  }
  for (int32_t t = 0; t < len; ++t) {
    for (int j = 0; j < count; ++j) {
      const __m128 xt = _mm_set1_ps(x[j][t]);
      for (int h = 0; h < 2; ++h) {
        const __m128 y = _mm_add_ps(_mm_mul_ps(a[j][h], y1[j][h]), _mm_sub_ps(xt, y2[j][h]));
        y2[j][h] = y1[j][h];
        y1[j][h] = y;
        peak[j][h] = _mm_max_ps(peak[j][h], _mm_and_ps(y, magnitude));
      }
    }
  }
  for (int j = 0; j < count; ++j) {
    for (int h = 0; h < 2; ++h) {
      _mm_storeu_ps(jobs[j].y1 + 4 * h, y1[j][h]);
      _mm_storeu_ps(jobs[j].y2 + 4 * h, y2[j][h]);
      _mm_storeu_ps(jobs[j].peak + 4 * h, peak[j][h]);
    }
  }
}
#endif

#if defined(__x86_64__)
// count jobs (0 to 4; 0 only beside an integer filter) with Singles integer filters beside:
// up to three in lock step, four as two pairs, their states being more than the registers hold.
template <int Singles>
void float_dispatch(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len) {
  switch (count) {
  case 0:
    if (Singles > 0) float_lockstep<0, Singles>(jobs, len, single);
    break;
  case 1:
    float_lockstep<1, Singles>(jobs, len, single);
    break;
  case 2:
    float_lockstep<2, Singles>(jobs, len, single);
    break;
  case 3:
    float_lockstep<3, Singles>(jobs, len, single);
    break;
  default:
    float_lockstep<2, Singles>(jobs, len, single);
    float_lockstep<2>(jobs + 2, len);
    break;
  }
}
#endif

}  // namespace

// The jobs in lock step: on x86-64, up to three with their states in the sixteen registers, four
// as two pairs; on the 32-bit build, one job in registers, more with their states in memory.
void goertzel_float_sse2(goertzel_float_job *jobs, int count, int32_t len) {
  if (count < 1 || count > goertzel_float_max_jobs || len > goertzel_float_max_len) {
    goertzel_float_reference(jobs, count, len);
    return;
  }
#if defined(__x86_64__)
  float_dispatch<0>(jobs, count, nullptr, len);
#else
  if (count == 1)
    float_lockstep<1>(jobs, len);
  else
    float_lockstep_in_memory(jobs, count, len);
#endif
}

// One after the other: with two registers a job SSE2 has no room to run them side by side.
void goertzel_mixed_sse2(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len) {
  goertzel_bank_sse2(bank, 1, len);
  if (count > 0) goertzel_float_sse2(floats, count, len);
}

// On x86-64 the integer chains in the floating-point jobs' loop; on the 32-bit build one after
// the other, as goertzel_mixed_sse2 (its eight registers hold one job), and through the
// filter's own step (goertzel_single), whose 32-bit states take one general register each: the
// 64-bit states of goertzel_chain take two there, and its product three multiplies.
void goertzel_float_single_sse2(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len) {
#if defined(__x86_64__)
  if (len <= goertzel_float_max_len && count >= 0 && count <= goertzel_float_max_jobs) {
    if (single->second)
      float_dispatch<2>(jobs, count, single, len);
    else
      float_dispatch<1>(jobs, count, single, len);
    return;
  }
#endif
  if (count > 0) goertzel_float_sse2(jobs, count, len);
  single->energy = goertzel_single(single->coef, single->samples, len);
  if (single->second) single->energy2 = goertzel_single(single->coef2, single->samples, len);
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

// Pairs of squares from the multiply-add, each at most 2^31 and so exact as an unsigned 32-bit
// value, summed in 64-bit lanes.
namespace {
inline __m128i add_squares(__m128i acc, __m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs = _mm_madd_epi16(v, v);  // up to 2^31 each: unsigned 32-bit
  return _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(pairs, zero), _mm_unpackhi_epi32(pairs, zero)));
}
}  // namespace

// Eight samples at a time; the last few from the last eight, those already summed masked off.
int64_t square_sum_i16_sse2(const int16_t *x, int32_t n) {
  if (n < 8) return square_sum_i16_reference(x, n);
  __m128i acc = _mm_setzero_si128();
  int32_t t = 0;
  for (; t + 8 <= n; t += 8) acc = add_squares(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + t)));
  if (t < n) {
    const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i fresh = _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<int16_t>(7 - (n - t))));
    acc = add_squares(acc, _mm_and_si128(fresh, _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + n - 8))));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), acc);
  return static_cast<int64_t>(lanes[0] + lanes[1]);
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

}  // namespace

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

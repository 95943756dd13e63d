// The reference forms of the inner loops, and the choice of the path in use.
#include "dsp_kernels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "goertzel.h"

// Each lane runs by itself from a fresh filter over the whole block, so lanes and jobs cannot
// affect one another. The square sum is taken from jobs[0] alone; a count of 0 touches nothing.
void goertzel_bank_reference(goertzel_bank_job *jobs, int count, int32_t len) {
  if (count > 0 && jobs[0].square_sum_wanted) {
    // A float holds whole numbers exactly only up to 2^24, so larger sums round at each addition
    // and the result depends on sample order. Any other form must add in this order to match bit
    // for bit.
    float sum = 0.0f;
    for (int32_t t = 0; t < len; ++t)
      sum += static_cast<float>(static_cast<int32_t>(jobs[0].samples[t]) * jobs[0].samples[t]);
    jobs[0].square_sum = sum;
  }
  for (int j = 0; j < count; ++j) {
    goertzel_bank_job &job = jobs[j];
    for (int k = 0; k < goertzel_bank_width; ++k) {
      goertzel_filter f{0, 0, 0, job.coef[k]};
      for (int32_t t = 0; t < len; ++t) goertzel_step(&f, job.samples[t]);
      job.energy[k] = goertzel_energy(&f);
    }
  }
}

// The peak here belongs to one job's lane. The AVX2 form may store the largest of all its jobs
// instead, so peak is to be read as an upper bound, not compared for equality.
void goertzel_float_reference(goertzel_float_job *jobs, int count, int32_t len) {
  for (int j = 0; j < count; ++j) {
    goertzel_float_job &job = jobs[j];
    for (int k = 0; k < goertzel_bank_width; ++k) {
      const float a = static_cast<float>(job.coef[k]) * (1.0f / 32768.0f);  // exact: 16 bits
      float y1 = 0.0f, y2 = 0.0f, peak = 0.0f;
      for (int32_t t = 0; t < len; ++t) {
        // With coef 32768, a is 1.0, and the samples 100, 0, 0 give y = 100, 100, 0: y1 ends at 0,
        // y2 at 100 and the peak at 100.
        const float y = a * y1 + (static_cast<float>(job.samples[t]) - y2);
        // The old y1 has to move to y2 before y replaces it, or both states would hold the same
        // value.
        y2 = y1;
        y1 = y;
        peak = std::fmax(peak, std::fabs(y));
      }
      job.y1[k] = y1;
      job.y2[k] = y2;
      job.peak[k] = peak;
    }
  }
}

void goertzel_mixed_reference(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len) {
  goertzel_bank_reference(bank, 1, len);
  if (count > 0) goertzel_float_reference(floats, count, len);
}

void goertzel_float_single_reference(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len) {
  if (count > 0) goertzel_float_reference(jobs, count, len);
  single->energy = goertzel_single(single->coef, single->samples, len);
  // Without second, energy2 keeps whatever the caller left in it.
  if (single->second) single->energy2 = goertzel_single(single->coef2, single->samples, len);
}

void prefilter_sums_reference(const double *c, const double *w, double *y, int32_t count) {
  for (int32_t t = 0; t < count; ++t) {
    double sum = 0.0;
    for (int k = 0; k < prefilter_taps; ++k) sum += c[k] * w[t + k];
    y[t] = sum;
  }
}

void prefilter_pairs_reference(const double *c, const double *w, double *y, int32_t count) {
  for (int32_t t = 0; t < count; ++t) {
    // Taps 0 and 33 stand alone: 33 is its own mirror (66 − 33), and the mirror of 0 would be tap
    // 66, past the last one. The loop pairs 1 with 65 up to 32 with 34, so c[34] to c[65] are not
    // read and an asymmetric c gives a different sum from the ordered form.
    double sum = c[0] * w[t] + c[33] * w[t + 33];
    for (int k = 1; k <= 32; ++k) sum += c[k] * (w[t + k] + w[t + 66 - k]);
    y[t] = sum;
  }
}

int32_t dot_i16_reference(const int16_t *c, const int16_t *x, int taps) {
  uint32_t sum = 0;  // wraps, as the 32-bit sums it stands for
  for (int k = 0; k < taps; ++k) {
    // One product is at most 2^30 and fits in 32 signed bits, but two of them reach 2^31. Adding
    // as unsigned makes that wrap well defined; the sum then comes back as −2^31.
    sum += static_cast<uint32_t>(static_cast<int32_t>(c[k]) * x[k]);
  }
  return static_cast<int32_t>(sum);
}

void fir_i16_reference(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count) {
  // The coefficients are not reversed: c[0] meets the oldest value of the window, x[t].
  for (int32_t t = 0; t < count; ++t) out[t] = dot_i16_reference(c, x + t, taps);
}

int32_t peak_i16_reference(const int16_t *x, int32_t n) {
  int32_t peak = 0;
  for (int32_t t = 0; t < n; ++t) {
    // Widened before negation, so −32768 becomes 32768, which 16 bits could not hold.
    const int32_t a = x[t] < 0 ? -static_cast<int32_t>(x[t]) : x[t];
    if (a > peak) peak = a;
  }
  return peak;
}

int64_t square_sum_i16_reference(const int16_t *x, int32_t n) {
  int64_t sum = 0;
  // A single square fits in 32 bits (at most 2^30); only the running sum needs 64.
  for (int32_t t = 0; t < n; ++t) sum += static_cast<int32_t>(x[t]) * x[t];
  return sum;
}

namespace {

// The entries are matched to the fields of dsp_kernels by position. prefilter_sums and
// prefilter_pairs have the same signature, so swapping them would still compile.
const dsp_kernels reference_table = {dsp_path::reference,
                                     "reference",
                                     goertzel_bank_reference,
                                     goertzel_float_reference,
                                     goertzel_bounds8,
                                     goertzel_mixed_reference,
                                     goertzel_float_single_reference,
                                     prefilter_sums_reference,
                                     prefilter_pairs_reference,
                                     dot_i16_reference,
                                     fir_i16_reference,
                                     peak_i16_reference,
                                     square_sum_i16_reference};

#ifdef SIGVOX_DSP_X86
// The bounds have no SSE2 form, so this path uses the scalar goertzel_bounds8.
const dsp_kernels sse2_table = {dsp_path::sse2,
                                "sse2",
                                goertzel_bank_sse2,
                                goertzel_float_sse2,
                                goertzel_bounds8,
                                goertzel_mixed_sse2,
                                goertzel_float_single_sse2,
                                prefilter_sums_sse2,
                                prefilter_pairs_sse2,
                                dot_i16_sse2,
                                fir_i16_sse2,
                                peak_i16_sse2,
                                square_sum_i16_sse2};
#endif
#ifdef SIGVOX_DSP_AVX2
const dsp_kernels avx2_table = {dsp_path::avx2,
                                "avx2",
                                goertzel_bank_avx2,
                                goertzel_float_avx2,
                                goertzel_bounds_avx2,
                                goertzel_mixed_avx2,
                                goertzel_float_single_avx2,
                                prefilter_sums_avx2,
                                prefilter_pairs_avx2,
                                dot_i16_avx2,
                                fir_i16_avx2,
                                peak_i16_avx2,
                                square_sum_i16_avx2};
#endif

#ifdef SIGVOX_DSP_AVX512
// Only the floating-point banks and the paired pre-filter have AVX-512 forms. The other entries
// are the AVX2 ones, which is why dsp_table asks for AVX2 and FMA on this path too.
const dsp_kernels avx512_table = {dsp_path::avx512,
                                  "avx512",
                                  goertzel_bank_avx2,
                                  goertzel_float_avx512,
                                  goertzel_bounds_avx2,
                                  goertzel_mixed_avx2,
                                  goertzel_float_single_avx512,
                                  prefilter_sums_avx2,
                                  prefilter_pairs_avx512,
                                  dot_i16_avx2,
                                  fir_i16_avx2,
                                  peak_i16_avx2,
                                  square_sum_i16_avx2};
#endif

const dsp_kernels *best_table() {
  // SIGVOX_DSP_PATH=reference, sse2, avx2 or avx512 picks a path, if this build and processor have it:
  // for measuring one path, for instance the DLL's SSE2 on a native build.
  if (const char *want = std::getenv("SIGVOX_DSP_PATH")) {
    for (int p = 0; p < dsp_path_count; ++p) {
      const dsp_kernels *t = dsp_table(static_cast<dsp_path>(p));
      // An unknown name, or a path dsp_table reports as null, matches nothing, and the automatic
      // choice below applies.
      if (t != nullptr && std::strcmp(t->name, want) == 0) return t;
    }
  }
#ifdef SIGVOX_DSP_AVX512
  // Widest first: a processor that passes this test passes the AVX2 one as well, so the reverse
  // order would not reach AVX-512.
  if (dsp_table(dsp_path::avx512) != nullptr) return &avx512_table;
#endif
#ifdef SIGVOX_DSP_AVX2
  if (dsp_table(dsp_path::avx2) != nullptr) return &avx2_table;
#endif
#ifdef SIGVOX_DSP_X86
  return &sse2_table;
#else
  return &reference_table;
#endif
}

// Null until the first dsp_active or a successful dsp_use. It points at the constant tables above,
// so nothing has to be freed when the choice changes.
std::atomic<const dsp_kernels *> chosen{nullptr};

}  // namespace

const dsp_kernels *dsp_table(dsp_path path) {
  switch (path) {
  case dsp_path::reference:
    return &reference_table;
#ifdef SIGVOX_DSP_X86
  case dsp_path::sse2:
    return &sse2_table;
#endif
#ifdef SIGVOX_DSP_AVX2
  case dsp_path::avx2:
    // The floating-point banks use fused multiply-adds beside AVX2.
    __builtin_cpu_init();
    // Null on a processor with AVX2 but no FMA, although some of the kernels would run there.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &avx2_table : nullptr;
#endif
#ifdef SIGVOX_DSP_AVX512
  case dsp_path::avx512:
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f")
               ? &avx512_table
               : nullptr;
#endif
  // Paths left out of this build by the conditionals above end here, so callers can ask for any
  // dsp_path value.
  default:
    return nullptr;
  }
}

const dsp_kernels &dsp_active() {
  const dsp_kernels *t = chosen.load(std::memory_order_acquire);
  if (t == nullptr) {
    // Every thread that gets here picks the same table, so a race only repeats the choice.
    t = best_table();
    chosen.store(t, std::memory_order_release);
  }
  return *t;
}

// A failed request leaves the current choice in place. A successful one also overrides
// SIGVOX_DSP_PATH, since dsp_active consults best_table only while chosen is null.
bool dsp_use(dsp_path path) {
  const dsp_kernels *t = dsp_table(path);
  if (t == nullptr) return false;
  chosen.store(t, std::memory_order_release);
  return true;
}

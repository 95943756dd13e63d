// The detectors' inner loops, each in a plain scalar form (the readable reference) and in
// vector forms for the instruction sets x86 processors offer. Every form gives exactly the
// reference's results: the Goertzel banks keep each filter's integer arithmetic, the FIR sums
// keep each output's addition order (floating point) or wrap modulo 2^32 (integer).
//
// One table of function pointers per instruction-set path; the best path the processor runs is
// chosen once, at the first use. The 32-bit Windows build has the SSE2 path as its best (every
// processor it runs on has SSE2); the native x86-64 build adds AVX2.
#ifndef SIGVOX_DSP_KERNELS_H
#define SIGVOX_DSP_KERNELS_H

#include <cstdint>

// ---- Goertzel banks ----------------------------------------------------------------------

constexpr int goertzel_bank_width = 8;  // filters per job

// Eight filters, each from reset over the same samples; their energies come back as
// goertzel_energy gives them. A lane whose coef is 0 is a filter nobody reads.
struct goertzel_bank_job {
  const int16_t *samples;
  int32_t coef[goertzel_bank_width];
  float energy[goertzel_bank_width];
  // Also x² summed in sample order as floats, from 0 (the DTMF block energy): asked for by
  // setting square_sum_wanted on jobs[0] (leave it false on the others).
  bool square_sum_wanted = false;
  float square_sum = 0.0f;
};

// Largest |x| of n samples (n ≥ 0; 0 for none).
using peak_i16_fn = int32_t (*)(const int16_t *x, int32_t n);

// Σ x² of n samples (n ≥ 0), exact.
using square_sum_i16_fn = int64_t (*)(const int16_t *x, int32_t n);

// Runs jobs[0] to jobs[count − 1] (count 1 to goertzel_bank_max_jobs) over len samples each.
constexpr int goertzel_bank_max_jobs = 4;
using goertzel_bank_fn = void (*)(goertzel_bank_job *jobs, int count, int32_t len);

// ---- Goertzel filters in floating point, for bounds ----------------------------------------

// Eight filters of the banks' recurrence without its integer steps, y = x + (coef / 2^15)·y1 − y2
// in 32-bit floats from 0 (no truncation, no renormalisation), over the same samples: the last
// two states and the largest |y| of each lane. goertzel_bounds (goertzel.h) makes of them an
// interval that holds the integer filter's energy, however the sums were rounded.
struct goertzel_float_job {
  const int16_t *samples;
  int32_t coef[goertzel_bank_width];
  float y1[goertzel_bank_width];
  float y2[goertzel_bank_width];
  float peak[goertzel_bank_width];
};

// Runs jobs[0] to jobs[count − 1] (count 1 to goertzel_float_max_jobs) over len samples each
// (len 0 to goertzel_float_max_len).
constexpr int goertzel_float_max_jobs = 4;
constexpr int goertzel_float_max_len = 128;
using goertzel_float_fn = void (*)(goertzel_float_job *jobs, int count, int32_t len);

// One integer job and up to two floating-point jobs over the same len samples (len up to
// goertzel_float_max_len), as goertzel_bank and goertzel_float give them; run side by side
// where a path can, since the integer chain leaves room for the other.
constexpr int goertzel_mixed_max_float = 2;
using goertzel_mixed_fn = void (*)(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len);

// One integer filter from reset over its own len samples, its energy as goertzel_single gives
// it, beside count floating-point jobs (0 to goertzel_float_max_jobs) as goertzel_float runs
// them: where a decision is taken on bounds, the one energy it must have exactly. The integer
// filter's chain is the longer, so the others run in its shadow where a path can. With second
// set, a second integer filter (coef2, its energy in energy2) runs over the same samples beside
// the first: a decision's strongest row and column, exact.
struct goertzel_single_job {
  const int16_t *samples;
  int32_t coef;
  float energy;
  bool second = false;
  int32_t coef2 = 0;
  float energy2 = 0.0f;
};
using goertzel_float_single_fn = void (*)(goertzel_float_job *jobs, int count, goertzel_single_job *single,
                                          int32_t len);

// goertzel_bounds8 (goertzel.h): the intervals of one job's eight filters after len samples.
using goertzel_bounds_fn = void (*)(const float *y1, const float *y2, const float *peak, const int32_t *coef,
                                    int32_t len, float *lo, float *hi);

// ---- the DTMF pre-filter's sums ----------------------------------------------------------

constexpr int prefilter_taps = 66;

// y[t] = Σ c[k] × w[t + k] over k = 0 to 65, summed in double in that order, for t = 0 to
// count − 1; w holds count + 65 values.
using prefilter_sums_fn = void (*)(const double *c, const double *w, double *y, int32_t count);

// The same sums for a symmetric c (c[k] = c[66 − k] for k = 1 to 32), in any order: c[0]·w[t],
// c[33]·w[t + 33] and c[k]·(w[t + k] + w[t + 66 − k]), with or without fused multiply-adds.
// Each y[t] is within 66 roundings of the exact sum (prefilter_pairs_tolerance), as the ordered
// sum is, so where no nonzero integer lies that close the two truncate alike.
using prefilter_pairs_fn = void (*)(const double *c, const double *w, double *y, int32_t count);

// ---- integer dot products (caller ID) ----------------------------------------------------

// Σ c[k] × x[k] over k = 0 to taps − 1 of 16-bit values, wrapping in 32 bits; taps is a
// multiple of 8, both arrays hold that many values.
using dot_i16_fn = int32_t (*)(const int16_t *c, const int16_t *x, int taps);

// out[t] = dot of c with x + t, for t = 0 to count − 1 (taps a multiple of 8; x holds
// count + taps − 1 values). The vector forms are written for fir_i16_taps taps and hand other
// lengths to the reference.
constexpr int fir_i16_taps = 32;
using fir_i16_fn = void (*)(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count);

// ---- the table ---------------------------------------------------------------------------

enum class dsp_path { reference = 0, sse2 = 1, avx2 = 2, avx512 = 3 };
constexpr int dsp_path_count = 4;

struct dsp_kernels {
  dsp_path path;
  const char *name;
  goertzel_bank_fn goertzel_bank;
  goertzel_float_fn goertzel_float;
  goertzel_bounds_fn goertzel_bounds;
  goertzel_mixed_fn goertzel_mixed;
  goertzel_float_single_fn goertzel_float_single;
  prefilter_sums_fn prefilter_sums;
  prefilter_pairs_fn prefilter_pairs;
  dot_i16_fn dot_i16;
  fir_i16_fn fir_i16;
  peak_i16_fn peak_i16;
  square_sum_i16_fn square_sum_i16;
};

// The table in use: the best path this processor runs, unless a test chose another.
const dsp_kernels &dsp_active();

// A path's table, or null when this build or processor lacks it.
const dsp_kernels *dsp_table(dsp_path path);

// Test hook: use this path from now on (false when it is not available); the detectors read
// the choice at each block.
bool dsp_use(dsp_path path);

// The reference forms, also the tables' entries on the reference path.
void goertzel_bank_reference(goertzel_bank_job *jobs, int count, int32_t len);
void goertzel_float_reference(goertzel_float_job *jobs, int count, int32_t len);
void goertzel_mixed_reference(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len);
void goertzel_float_single_reference(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len);
void prefilter_sums_reference(const double *c, const double *w, double *y, int32_t count);
void prefilter_pairs_reference(const double *c, const double *w, double *y, int32_t count);
int32_t dot_i16_reference(const int16_t *c, const int16_t *x, int taps);
void fir_i16_reference(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count);
int32_t peak_i16_reference(const int16_t *x, int32_t n);
int64_t square_sum_i16_reference(const int16_t *x, int32_t n);

// The vector forms, defined where the build targets x86.
#if defined(__x86_64__) || defined(__i386__)
#define SIGVOX_DSP_X86 1
#if defined(__x86_64__) && !defined(_WIN32)
#define SIGVOX_DSP_AVX2 1    // the 32-bit DLL keeps to SSE2
#define SIGVOX_DSP_AVX512 1  // the AVX2 path with wider floating-point banks
#endif
void goertzel_bank_sse2(goertzel_bank_job *jobs, int count, int32_t len);
void goertzel_float_sse2(goertzel_float_job *jobs, int count, int32_t len);
void goertzel_mixed_sse2(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len);
void goertzel_float_single_sse2(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len);
void prefilter_sums_sse2(const double *c, const double *w, double *y, int32_t count);
void prefilter_pairs_sse2(const double *c, const double *w, double *y, int32_t count);
int32_t dot_i16_sse2(const int16_t *c, const int16_t *x, int taps);
void fir_i16_sse2(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count);
int32_t peak_i16_sse2(const int16_t *x, int32_t n);
int64_t square_sum_i16_sse2(const int16_t *x, int32_t n);
#endif
#ifdef SIGVOX_DSP_AVX2
void goertzel_bank_avx2(goertzel_bank_job *jobs, int count, int32_t len);
void goertzel_float_avx2(goertzel_float_job *jobs, int count, int32_t len);
void goertzel_mixed_avx2(goertzel_bank_job *bank, goertzel_float_job *floats, int count, int32_t len);
void goertzel_float_single_avx2(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len);
void goertzel_bounds_avx2(const float *y1, const float *y2, const float *peak, const int32_t *coef, int32_t len,
                          float *lo, float *hi);
void prefilter_sums_avx2(const double *c, const double *w, double *y, int32_t count);
void prefilter_pairs_avx2(const double *c, const double *w, double *y, int32_t count);
int32_t dot_i16_avx2(const int16_t *c, const int16_t *x, int taps);
void fir_i16_avx2(const int16_t *c, const int16_t *x, int taps, int32_t *out, int32_t count);
int32_t peak_i16_avx2(const int16_t *x, int32_t n);
int64_t square_sum_i16_avx2(const int16_t *x, int32_t n);
#endif
#ifdef SIGVOX_DSP_AVX512
void goertzel_float_avx512(goertzel_float_job *jobs, int count, int32_t len);
void goertzel_float_single_avx512(goertzel_float_job *jobs, int count, goertzel_single_job *single, int32_t len);
void prefilter_pairs_avx512(const double *c, const double *w, double *y, int32_t count);
#endif

#endif

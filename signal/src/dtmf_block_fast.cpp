// Block processing as the library runs it: the steps of dtmf_process_block_reference with the
// same results, but
//  - the Goertzel filters run as banks of eight in vector lanes (dsp_kernels), from reset,
//    which is where every decision's filters start;
//  - a filter runs only when a decision or the dial-tone check reads it: the 450 Hz filter
//    when a pair is present, the band filters when test f is reached, the block energy when
//    test e is; a band at a row or column frequency is that filter's energy;
//  - the decision on exactly the samples the dial-tone check filtered takes the check's row and
//    column energies;
//  - a faint block (its Σ x² small) cannot bring a row and a column filter to the presence
//    threshold together (see faint_no_pair), so while no trace lines are written, which print
//    the energies, its decision ends at status 0 without them;
//  - what will probably be needed runs ahead in the same pass, since one pass of several
//    banks costs little more than one: after a decision with a digit, the next block's 450 Hz
//    filter and that digit's bands beside its rows and columns; otherwise, what the check's
//    energies show (the two shifted windows when a pair is present but no digit can follow, the
//    bands when one may) beside the 450 Hz filter; a pre-filtered block's windows beside it.
//    The block energy is summed beside the check's filters. What runs ahead changes no result,
//    only what has to wait.
#include <atomic>
#include <cmath>
#include <cstring>

#include "dsp_kernels.h"
#include "dtmf_detector.h"
#include "sigvox.h"
#include "signal_dbg.h"

namespace {

struct group_energies {
  float R[4];
  float C[4];
};

void rows_and_cols(const dtmf_state *s, const int16_t *x, goertzel_bank_job &job) {
  job.samples = x;
  for (int i = 0; i < 4; ++i) {
    job.coef[i] = s->rows[i].coef;
    job.coef[4 + i] = s->cols[i].coef;
  }
}

group_energies energies_of(const goertzel_bank_job &job) {
  group_energies g;
  for (int i = 0; i < 4; ++i) {
    g.R[i] = job.energy[i];
    g.C[i] = job.energy[4 + i];
  }
  return g;
}

group_energies run_rows_and_cols(const dsp_kernels &k, const dtmf_state *s, const int16_t *x, int32_t len,
                                 float *square_sum = nullptr) {
  goertzel_bank_job job;
  rows_and_cols(s, x, job);
  job.square_sum_wanted = square_sum != nullptr;
  k.goertzel_bank(&job, 1, len);
  if (square_sum != nullptr) *square_sum = job.square_sum;
  return energies_of(job);
}

// The previous block as the scanner saw it and this one in a row, where the shifted windows
// start.
struct joined_blocks {
  int16_t x[2 * dtmf_block_len];
  void join(const dtmf_state *s, const int16_t *block) {
    std::memcpy(x, s->prev_block, sizeof s->prev_block);
    std::memcpy(x + dtmf_block_len, block, dtmf_block_len * sizeof(int16_t));
  }
  const int16_t *window1() const { return x + dtmf_block_len - dtmf_window1_back; }
  const int16_t *window2() const { return x + dtmf_block_len - dtmf_window2_back; }
};

// ---- faint blocks ------------------------------------------------------------------------
//
// The block's energy bounds what its filters can hold. For the exact resonator with
// 2 cos θ = coef / 2^15 run from 0 over x_0 .. x_(N−1), Q(y1, y2) = |Σ x_n e^(−iθn)|²
// = <x, c>² + <x, s>², c and s the block's cosine and sine at θ. So a row's and a column's
// together are at most λ·Σ x², λ the largest eigenvalue of the Gram matrix of their four
// vectors: below 56.4 for every row and column over 102 samples, and for one filter's two
// below 51.8 (at most (t + 1)/2 + 1/(2 sin θ) ≤ 51.96 over the first t + 1 ≤ 102 samples).
// The integer filter follows the resonator within D = (L/2 + 1/(2 sin(θ/2))) / sin θ while it
// is not renormalised (goertzel.cpp), D ≤ 73.5 for 697 Hz and less above; its states stay
// within √(51.96·Σ x²) / sin θ + D, below 23200 for Σ x² ≤ 2.77e6, so it never is. Its energy
// is then at most ((√Q + 2D)² + 65536)(1 + 2^−24), and a row's and a column's together at most
// ((√(λ·Σ x²) + 2w)² + 131072)(1 + 2^−24), w = √(D_row² + D_column²) ≤ 86.7. Hence, with a
// little to spare:
//  - Σ x² ≤ dtmf_faint_no_pair: no row and column reach the threshold together, so the dial-tone
//    check fails and the decision ends at status 0, without a rescan;
//  - Σ x² ≤ dtmf_faint_no_tone: no row or column filter reaches it at all (what burst validation
//    asks of a confirmed candidate's tones).
// (dtmf_faint_no_pair and dtmf_faint_no_tone, dtmf_detector.h; the tests recompute both
// limits from the state's coefficients.)

#ifndef SIGVOX_RELEASE_2600
// Σ x² ≤ limit.
bool faint_block(const dsp_kernels &k, const int16_t *x, int32_t len, int64_t limit) {
  return k.square_sum_i16(x, len) <= limit;
}
#else
// The earlier release's validation reads every decision's energies, which a block with every |x| ≤ quiet_peak
// leaves below any threshold: a filter from reset that is not renormalised follows the exact
// resonator less the truncations (each in [0, 1)), so |s1|, |s2| ≤ (M + 1)·N / sin θ, and its
// energy at most (|s1| + |s2|)² + coef, below 7.0e7 for N = 102 and M = 20; its decision runs
// on energies of 0, which every test reads alike.
constexpr int32_t quiet_peak = 20;

bool quiet_block(const dsp_kernels &k, const int16_t *x, int32_t len) { return k.peak_i16(x, len) <= quiet_peak; }
#endif

// ---- bands -------------------------------------------------------------------------------

int band_first(int r) { return 2 * r; }
int band_last(int c) { return 10 + 3 * c; }

// The row or column filter with band b's coefficient, as an index into R (0 to 3) or C
// (4 to 7), or -1: bands 1, 3, 5 sit at 770, 852, 941 Hz, bands 11, 14, 17 at 1209, 1336,
// 1477 Hz, in a filter bank as its initialisation builds it (dtmf_process_block hands any
// other to the plain form: the lanes below are laid out for these twins).
constexpr int8_t twin_candidate[dtmf_band_count] = {-1, 1, -1, 2,  -1, 3,  -1, -1, -1, -1,
                                                    -1, 4, -1, -1, 5,  -1, -1, 6,  -1, -1};

int band_twin(int b) { return twin_candidate[b]; }

// Whether the twins are twins, their coefficients compared.
bool twins_as_built(const dtmf_state *s) {
  bool as_built = true;
#pragma GCC unroll 20
  for (int b = 0; b < dtmf_band_count; ++b) {
    const int i = twin_candidate[b];
    if (i >= 0) as_built = as_built && s->bands[b].coef == (i < 4 ? s->rows[i].coef : s->cols[i - 4].coef);
  }
  return as_built;
}

// The bands without a twin, in order: fourteen, which with the 450 Hz filter fill two jobs.
struct lone_band_list {
  int8_t b[dtmf_band_count];
  int count;
};

constexpr lone_band_list lone_bands_of_table() {
  lone_band_list l{};
  for (int b = 0; b < dtmf_band_count; ++b) {
    if (twin_candidate[b] < 0) l.b[l.count++] = static_cast<int8_t>(b);
  }
  return l;
}

constexpr lone_band_list lone_bands = lone_bands_of_table();
static_assert(lone_bands.count == 2 * goertzel_bank_width - 2, "the 450 Hz filter and the lone bands fill two jobs");

// Lanes of bank jobs for bands first..last that have no twin, up to two jobs; lane_of[b] says
// where band b went (job × 8 + lane). Returns the lanes used.
int plan_bands(const dtmf_state *s, const int16_t *x, int first, int last, goertzel_bank_job *jobs, int *lane_of) {
  int used = 0;
  for (int j = 0; j < 2; ++j) {
    jobs[j].samples = x;
    for (int32_t &c : jobs[j].coef) c = 0;
  }
  for (int b = first; b <= last; ++b) {
    if (band_twin(b) >= 0) continue;
    jobs[used / goertzel_bank_width].coef[used % goertzel_bank_width] = s->bands[b].coef;
    lane_of[b] = used;
    ++used;
  }
  return used;
}

void bands_from(const group_energies &g, const goertzel_bank_job *jobs, const int *lane_of, int first, int last,
                float *B) {
  for (int b = first; b <= last; ++b) {
    const int twin = band_twin(b);
    if (twin >= 0) {
      B[b] = twin < 4 ? g.R[twin] : g.C[twin - 4];
    } else {
      B[b] = jobs[lane_of[b] / goertzel_bank_width].energy[lane_of[b] % goertzel_bank_width];
    }
  }
}

// ---- one decision's extras on demand ------------------------------------------------------

struct window_extras {
  const dsp_kernels *kernels;
  const dtmf_state *s;
  const int16_t *window;
  const group_energies *g;
  bool energy_known;  // energy holds the block energy already (summed from 0)
  float energy;
  bool bands_known;  // B[first..last] hold the bands of the strongest pair already
  int first, last;
  float B[dtmf_band_count];
  bool bounds_known;  // B_lo, B_hi[bounds_first..bounds_last] bound those bands
  int bounds_first, bounds_last;
  double B_lo[dtmf_band_count], B_hi[dtmf_band_count];
};

float window_block_energy(void *context) {
  const window_extras &x = *static_cast<window_extras *>(context);
  // The bank's sum started from 0, as this one does when the field holds 0 (it always does
  // between decisions).
  if (x.energy_known && x.s->block_energy == 0.0f) return x.energy;
  float e = x.s->block_energy;  // in sample order onto what the field holds, as the reference
  for (int t = 0; t < dtmf_block_len; ++t) e += static_cast<float>(static_cast<int32_t>(x.window[t]) * x.window[t]);
  return e;
}

// Lanes of floating-point jobs (up to two) for the 450 Hz filter (when dial, in lane 0) and
// bands first..last that have no twin; lane_of[b] says where band b went. Returns the jobs.
int plan_float_bands(const dtmf_state *s, const int16_t *x, bool dial, int first, int last, goertzel_float_job *jobs,
                     int *lane_of) {
  for (int j = 0; j < 2; ++j) {
    jobs[j].samples = x;
    for (int32_t &c : jobs[j].coef) c = 0;
  }
  int used = 0;
  if (dial) jobs[0].coef[used++] = s->dial450.coef;
  for (int b = first; b <= last; ++b) {
    if (band_twin(b) >= 0) continue;
    jobs[used / goertzel_bank_width].coef[used % goertzel_bank_width] = s->bands[b].coef;
    lane_of[b] = used;
    ++used;
  }
  return used == 0 ? 0 : (used + goertzel_bank_width - 1) / goertzel_bank_width;
}

// The intervals of one floating-point job's eight filters over a block.
struct job_bounds {
  float lo[goertzel_bank_width], hi[goertzel_bank_width];
};

void bounds_of_job(const dsp_kernels &k, const goertzel_float_job &job, job_bounds &b) {
  k.goertzel_bounds(job.y1, job.y2, job.peak, job.coef, dtmf_block_len, b.lo, b.hi);
}

// Bounds of bands first..last from the floating-point jobs that ran them (first, and second
// when count_jobs is 2; lane_of[b] is band b's lane; first_known: first's intervals when
// already taken, or null): a twin's are its row's or column's, R or C.
void band_bounds(const dsp_kernels &k, const dtmf_group_bounds &R, const dtmf_group_bounds &C,
                 const goertzel_float_job *first, const goertzel_float_job *second, int count_jobs, const int *lane_of,
                 int first_band, int last_band, double *lo, double *hi, const job_bounds *first_known = nullptr) {
  float l[2][goertzel_bank_width], h[2][goertzel_bank_width];
  const goertzel_float_job *jobs[2] = {first, second};
  for (int j = 0; j < count_jobs; ++j) {
    if (j == 0 && first_known != nullptr) {
      for (int i = 0; i < goertzel_bank_width; ++i) {
        l[0][i] = first_known->lo[i];
        h[0][i] = first_known->hi[i];
      }
      continue;
    }
    k.goertzel_bounds(jobs[j]->y1, jobs[j]->y2, jobs[j]->peak, jobs[j]->coef, dtmf_block_len, l[j], h[j]);
  }
  for (int b = first_band; b <= last_band; ++b) {
    const int twin = band_twin(b);
    if (twin >= 0) {
      lo[b] = twin < 4 ? R.lo[twin] : C.lo[twin - 4];
      hi[b] = twin < 4 ? R.hi[twin] : C.hi[twin - 4];
    } else {
      lo[b] = l[lane_of[b] / goertzel_bank_width][lane_of[b] % goertzel_bank_width];
      hi[b] = h[lane_of[b] / goertzel_bank_width][lane_of[b] % goertzel_bank_width];
    }
  }
}

// The same where the rows' and columns' energies are known exactly, from jobs in a row.
void float_bands_from(const dsp_kernels &k, const group_energies &g, const goertzel_float_job *jobs, int count_jobs,
                      const int *lane_of, int first, int last, double *lo, double *hi) {
  dtmf_group_bounds R, C;
  for (int i = 0; i < 4; ++i) {
    R.lo[i] = R.hi[i] = g.R[i];
    C.lo[i] = C.hi[i] = g.C[i];
  }
  band_bounds(k, R, C, jobs, jobs + 1, count_jobs, lane_of, first, last, lo, hi);
}

// Test f compares T = Rr + Cc with 1.68 × the band sum, and reads the sum for nothing else. The
// bands are first bounded from floating-point filters; where the bounds settle the comparison,
// a sum that settles it alike stands for the true one (0, or infinity); only where they do not
// are the integer band filters run.
float window_band_sum(void *context, int r, int c) {
  window_extras &x = *static_cast<window_extras *>(context);
  const int first = band_first(r);
  const int last = band_last(c);
  if (!(x.bands_known && x.first == first && x.last == last)) {
    if (!(x.bounds_known && x.bounds_first == first && x.bounds_last == last)) {
      goertzel_float_job jobs[2];
      int lane_of[dtmf_band_count];
      const int count_jobs = plan_float_bands(x.s, x.window, false, first, last, jobs, lane_of);
      if (count_jobs > 0) x.kernels->goertzel_float(jobs, count_jobs, dtmf_block_len);
      float_bands_from(*x.kernels, *x.g, jobs, count_jobs, lane_of, first, last, x.B_lo, x.B_hi);
    }
    const float T = x.g->R[r] + x.g->C[c];  // as the decision forms it
    const dtmf_verdict f = dtmf_band_test_on_bounds(T, T, 0.0, 0.0, x.B_lo, x.B_hi, r, c);
    if (f == dtmf_verdict::yes) return 0.0f;
    if (f == dtmf_verdict::no) return INFINITY;
    goertzel_bank_job jobs[2];
    int lane_of[dtmf_band_count];
    const int lanes = plan_bands(x.s, x.window, first, last, jobs, lane_of);
    if (lanes > 0)
      x.kernels->goertzel_bank(jobs, (lanes + goertzel_bank_width - 1) / goertzel_bank_width, dtmf_block_len);
    bands_from(*x.g, jobs, lane_of, first, last, x.B);
  }
  float S = 0.0f;
  for (int b = first; b <= last; ++b) S += x.B[b];
  return S;
}

int32_t decide_on(const dsp_kernels &k, dtmf_state *s, int32_t mode, int32_t pass, const int16_t *window,
                  const group_energies &g, const float *bands_ahead, int first_ahead, int last_ahead,
                  const float *energy_ahead = nullptr, const double *bounds_lo = nullptr,
                  const double *bounds_hi = nullptr) {
  window_extras x;
  x.energy_known = energy_ahead != nullptr;
  x.energy = energy_ahead != nullptr ? *energy_ahead : 0.0f;
  x.kernels = &k;
  x.s = s;
  x.window = window;
  x.g = &g;
  x.bands_known = bands_ahead != nullptr;
  x.first = first_ahead;
  x.last = last_ahead;
  if (bands_ahead != nullptr) {
    for (int b = first_ahead; b <= last_ahead; ++b) x.B[b] = bands_ahead[b];
  }
  x.bounds_known = bounds_lo != nullptr;
  x.bounds_first = first_ahead;
  x.bounds_last = last_ahead;
  if (bounds_lo != nullptr) {
    for (int b = first_ahead; b <= last_ahead; ++b) {
      x.B_lo[b] = bounds_lo[b];
      x.B_hi[b] = bounds_hi[b];
    }
  }
  decision_extras ask{&x, window_block_energy, window_band_sum};
  return dtmf_decide(s, mode, pass, g.R, g.C, ask);
}

// ---- what ran ahead ----------------------------------------------------------------------

struct ahead {
  bool energy = false;  // block_energy holds the block's energy
  float block_energy = 0.0f;
  bool windows = false;  // w1 and w2 hold the shifted windows' energies
  group_energies w1, w2;
  bool bands = false;        // B[first..last] of the block's strongest pair
  bool band_bounds = false;  // B_lo, B_hi[first..last] bound them
  int first = 0, last = 0;
  float B[dtmf_band_count];
  double B_lo[dtmf_band_count], B_hi[dtmf_band_count];
};

int strongest_of(const float *e) {
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (e[i] > e[best]) best = i;
  }
  return best;
}

// The block scanner's steps on energies known or found here.
void scan_block(const dsp_kernels &k, dtmf_state *s, int32_t mode, const int16_t *block, const group_energies &pass0,
                const ahead &known) {
  if (s->tone_on != 0 && s->gap_on != 0) s->gap_samples += dtmf_block_len;
  int32_t status = decide_on(k, s, mode, 0, block, pass0, known.bands ? known.B : nullptr, known.first, known.last,
                             known.energy ? &known.block_energy : nullptr, known.band_bounds ? known.B_lo : nullptr,
                             known.band_bounds ? known.B_hi : nullptr);
  if (status > 0 && s->block_digit == 0) {
    // The shifted windows, both at once: the second is usually wanted too.
    joined_blocks joined;
    joined.join(s, block);
    const int16_t *w1 = joined.window1();
    const int16_t *w2 = joined.window2();
    group_energies e1, e2;
    if (known.windows) {
      e1 = known.w1;
      e2 = known.w2;
    } else {
      goertzel_bank_job jobs[2];
      rows_and_cols(s, w1, jobs[0]);
      rows_and_cols(s, w2, jobs[1]);
      k.goertzel_bank(jobs, 2, dtmf_block_len);
      e1 = energies_of(jobs[0]);
      e2 = energies_of(jobs[1]);
    }
    // The bands of each window that may give a digit, bounded, both windows in one pass.
    const int16_t *window[2] = {w1, w2};
    const group_energies *energies[2] = {&e1, &e2};
    double B_lo[2][dtmf_band_count], B_hi[2][dtmf_band_count];
    int first[2] = {0, 0}, last[2] = {0, 0};
    bool bands[2] = {false, false};
    if (mode != dtmf_mode_two_block) {
      goertzel_float_job jobs[4];
      int lane_of[2][dtmf_band_count];
      int base[2] = {0, 0}, used[2] = {0, 0};
      int count_jobs = 0;
      for (int w = 0; w < 2; ++w) {
        if (dtmf_pair_tests(energies[w]->R, energies[w]->C) < 4) continue;
        bands[w] = true;
        first[w] = band_first(strongest_of(energies[w]->R));
        last[w] = band_last(strongest_of(energies[w]->C));
        base[w] = count_jobs;
        used[w] = plan_float_bands(s, window[w], false, first[w], last[w], jobs + count_jobs, lane_of[w]);
        count_jobs += used[w];
      }
      if (count_jobs > 0) k.goertzel_float(jobs, count_jobs, dtmf_block_len);
      for (int w = 0; w < 2; ++w) {
        if (bands[w]) {
          float_bands_from(k, *energies[w], jobs + base[w], used[w], lane_of[w], first[w], last[w], B_lo[w], B_hi[w]);
        }
      }
    }
    status =
        decide_on(k, s, mode, 1, w1, e1, nullptr, first[0], last[0], nullptr, bands[0] ? B_lo[0] : nullptr, B_hi[0]);
    if (status > 0 && s->block_digit == 0) {
      decide_on(k, s, mode, 2, w2, e2, nullptr, first[1], last[1], nullptr, bands[1] ? B_lo[1] : nullptr, B_hi[1]);
    }
  }
  std::memcpy(s->prev_block, block, sizeof s->prev_block);
}

// A pre-filtered block: a pair over dial tone usually leaves energy but no digit in the
// filtered block too, so the shifted windows run beside it.
void scan_prefiltered(const dsp_kernels &k, dtmf_state *s, int32_t mode, const int16_t *block) {
  ahead filtered;
  joined_blocks joined;
  joined.join(s, block);
  goertzel_bank_job jobs[3];
  rows_and_cols(s, block, jobs[0]);
  rows_and_cols(s, joined.window1(), jobs[1]);
  rows_and_cols(s, joined.window2(), jobs[2]);
  jobs[0].square_sum_wanted = true;
  k.goertzel_bank(jobs, 3, dtmf_block_len);
  filtered.energy = true;
  filtered.block_energy = jobs[0].square_sum;
  filtered.windows = true;
  filtered.w1 = energies_of(jobs[1]);
  filtered.w2 = energies_of(jobs[2]);
  scan_block(k, s, mode, block, energies_of(jobs[0]), filtered);
}

// ---- decisions on bounds ------------------------------------------------------------------
//
// Most blocks of speech and noise give no digit, and which of the scanner's steps they take
// follows from a few comparisons that the energies rarely come near: whether a pair is present,
// whether the dial-tone check holds, whether tests a to d could pass. Where the log is off
// (it prints the energies) and the validation reads no energies of a decision without a digit,
// those comparisons are made on intervals that hold the energies, from the filters run in
// floating point (goertzel_bounds), which cost far less than the integer ones. When every
// comparison is settled that way the decisions are made without energies; when one is not,
// the block takes the steps above with the integer filters.

struct window_bounds {
  dtmf_group_bounds R, C;
};

void float_rows_and_cols(const dtmf_state *s, const int16_t *x, goertzel_float_job &job) {
  job.samples = x;
  for (int i = 0; i < 4; ++i) {
    job.coef[i] = s->rows[i].coef;
    job.coef[4 + i] = s->cols[i].coef;
  }
}

window_bounds bounds_of(const goertzel_float_job &job) {
  float lo[8], hi[8];
  dsp_active().goertzel_bounds(job.y1, job.y2, job.peak, job.coef, dtmf_block_len, lo, hi);
  window_bounds b;
  for (int i = 0; i < 4; ++i) {
    b.R.lo[i] = lo[i];
    b.R.hi[i] = hi[i];
    b.C.lo[i] = lo[4 + i];
    b.C.hi[i] = hi[4 + i];
  }
  return b;
}

// The decisions the scanner makes after a pass 0 without a digit (present: its status is above
// 0) on the shifted windows (jobs w1, w2), when the bounds show that neither has a digit: how
// many decisions run in all (1 to 3); 0 when the bounds leave that open. With later_neutral
// (dtmf_later_passes_change_nothing) the windows' decisions would change nothing: then 1.
int passes_without_digit(bool present, const goertzel_float_job &w1, const goertzel_float_job &w2, bool later_neutral) {
  if (!present) return 1;  // status 0: no rescan
  const window_bounds b1 = bounds_of(w1);
  if (!dtmf_no_pair_on_bounds(b1.R, b1.C)) return 0;
  if (later_neutral) {
    const window_bounds b2 = bounds_of(w2);
    return dtmf_no_pair_on_bounds(b2.R, b2.C) ? 1 : 0;
  }
  const dtmf_verdict present1 = dtmf_presence_on_bounds(b1.R, b1.C);
  if (present1 == dtmf_verdict::no) return 2;
  if (present1 == dtmf_verdict::unknown) return 0;
  const window_bounds b2 = bounds_of(w2);
  return dtmf_no_pair_on_bounds(b2.R, b2.C) ? 3 : 0;
}

// The same with pass 0 on bounds b0, when they show it has no digit.
int passes_without_digit(const window_bounds &b0, const goertzel_float_job &w1, const goertzel_float_job &w2,
                         bool later_neutral) {
  const dtmf_verdict present0 = dtmf_presence_on_bounds(b0.R, b0.C);
  if (present0 == dtmf_verdict::no) return 1;
  if (present0 == dtmf_verdict::unknown || !dtmf_no_pair_on_bounds(b0.R, b0.C)) return 0;
  return passes_without_digit(true, w1, w2, later_neutral);
}

// The band filters without a twin in a row or column filter, in lanes: first's lane 0 is the
// 450 Hz filter, then the fourteen bands, seven in first and seven in second.
void plan_all_bands(const dtmf_state *s, const int16_t *x, goertzel_float_job *first, goertzel_float_job *second,
                    int *lane_of) {
  const int8_t *lone = lone_bands.b;
  first->samples = second->samples = x;
  first->coef[0] = s->dial450.coef;
  for (int i = 0; i < 7; ++i) {
    first->coef[1 + i] = s->bands[lone[i]].coef;
    lane_of[lone[i]] = 1 + i;
    second->coef[i] = s->bands[lone[7 + i]].coef;
    lane_of[lone[7 + i]] = goertzel_bank_width + i;
  }
  second->coef[7] = 0;
}

// The scanner's steps for decisions without a digit.
void scan_without_digit(dtmf_state *s, int32_t mode, const int16_t *block, int passes) {
  if (s->tone_on != 0 && s->gap_on != 0) s->gap_samples += dtmf_block_len;
  for (int pass = 0; pass < passes; ++pass) dtmf_decide_no_digit(s, mode, pass);
  std::memcpy(s->prev_block, block, sizeof s->prev_block);
}

// A decision of the scanner on bounds: open when they leave it open, else none (present: its
// status is above 0) or the digit of row r and column c (column: its column's energy, from
// the integer filters, for burst validation).
struct bounded_pass {
  enum kind_t { open, none, digit } kind = open;
  bool present = false;
  int r = 0, c = 0;
  float column = 0.0f;
};

// The decision on the 102 samples x from their rows' and columns' bounds given; the bands' jobs
// (first, second, as plan_all_bands laid them out) when they already ran, or null;
// column_ahead the energy of column filter column_ahead_c over x when it ran ahead, or null;
// first_known: first's intervals when already taken.
bounded_pass decide_on_bounds(const dsp_kernels &k, const dtmf_state *s, int32_t mode, const int16_t *x,
                              const window_bounds &given, const goertzel_float_job *first,
                              const goertzel_float_job *second, const int *lane_of, const float *column_ahead = nullptr,
                              int column_ahead_c = -1, const job_bounds *first_known = nullptr) {
  bounded_pass out;
  window_bounds b = given;
  const dtmf_verdict present = dtmf_presence_on_bounds(b.R, b.C);
  if (present == dtmf_verdict::no) {
    out.kind = bounded_pass::none;
    return out;
  }
  int r = 0, c = 0;
  const dtmf_verdict pair = dtmf_pair_on_bounds(b.R, b.C, &r, &c);
  if (pair == dtmf_verdict::unknown || present == dtmf_verdict::unknown) return out;  // pair yes implies present
  out.present = true;
  if (pair == dtmf_verdict::no) {
    out.kind = bounded_pass::none;
    return out;
  }
  // Exact; the float sum in sample order lies within 2^−16 of it.
  const double be = static_cast<double>(k.square_sum_i16(x, dtmf_block_len));
  auto energy_test = [&]() {
    return dtmf_energy_test_on_bounds(b.R.lo[r], b.R.hi[r], b.C.lo[c], b.C.hi[c], be * (1.0 - 0x1p-14),
                                      be * (1.0 + 0x1p-14), s->sensitivity);
  };
  dtmf_verdict e = energy_test();
  if (e == dtmf_verdict::no) {
    out.kind = bounded_pass::none;
    return out;
  }
  // The pair's integer filters, where wanted: burst validation sums the column's energy of a
  // digit, and where the intervals leave test e open, the row's and the column's make T exact.
  // They run beside the bands where those have yet to run; a second chain costs nearly as
  // much as the first (each renormalisation is a branch the processor guesses wrong), so the
  // row's runs only for test e.
  bool column_known = column_ahead != nullptr && column_ahead_c == c;
  bool row_known = false;
  if (column_known) b.C.lo[c] = b.C.hi[c] = *column_ahead;
  auto run_exact = [&](goertzel_float_job *jobs, int count_jobs) {
    const bool row = e == dtmf_verdict::unknown && !row_known;
    const bool column = !column_known && (mode != dtmf_mode_two_block || e == dtmf_verdict::unknown);
    if (!row && !column) {
      if (count_jobs > 0) k.goertzel_float(jobs, count_jobs, dtmf_block_len);
      return;
    }
    goertzel_single_job exact{x, column ? s->cols[c].coef : s->rows[r].coef, 0.0f};
    exact.second = row && column;
    exact.coef2 = s->rows[r].coef;
    k.goertzel_float_single(jobs, count_jobs, &exact, dtmf_block_len);
    if (column) {
      b.C.lo[c] = b.C.hi[c] = exact.energy;
      column_known = true;
    }
    if (row) {
      b.R.lo[r] = b.R.hi[r] = column ? exact.energy2 : exact.energy;
      row_known = true;
    }
  };
  double band_lo[dtmf_band_count], band_hi[dtmf_band_count];
  const bool bands = mode != dtmf_mode_two_block;
  if (bands && first == nullptr) {
    goertzel_float_job jobs[2];
    int lanes[dtmf_band_count];
    const int first_band = band_first(r), last_band = band_last(c);
    const int count_jobs = plan_float_bands(s, x, false, first_band, last_band, jobs, lanes);
    run_exact(jobs, count_jobs);
    band_bounds(k, b.R, b.C, jobs, jobs + 1, count_jobs, lanes, first_band, last_band, band_lo, band_hi);
  } else if (e == dtmf_verdict::unknown) {
    run_exact(nullptr, 0);
  }
  if (e == dtmf_verdict::unknown) e = energy_test();
  if (e == dtmf_verdict::unknown) return out;
  if (e == dtmf_verdict::no) {
    out.kind = bounded_pass::none;
    return out;
  }
  if (bands) {
    if (first != nullptr) {
      band_bounds(k, b.R, b.C, first, second, 2, lane_of, band_first(r), band_last(c), band_lo, band_hi, first_known);
    }
    const dtmf_verdict f = dtmf_band_test_on_bounds(b.R.lo[r], b.R.hi[r], b.C.lo[c], b.C.hi[c], band_lo, band_hi, r, c);
    if (f == dtmf_verdict::unknown) return out;
    if (f == dtmf_verdict::no) {
      out.kind = bounded_pass::none;
      return out;
    }
    if (!column_known) run_exact(nullptr, 0);
    out.column = static_cast<float>(b.C.lo[c]);
  }
  out.kind = bounded_pass::digit;
  out.r = r;
  out.c = c;
  return out;
}

// Hints kept per channel (by its slot, the log channel): whether its last block had a pair
// present, and whether its last two had; then this one probably has too and needs the shifted
// windows, which run beside the check's filters for little more (on noise, block after block;
// speech has a pair for a block now and then, which the next rarely shares). Only a guess about
// what to run first; it changes no result. Relaxed atomics: calls for different channels run
// side by side, and a stray value would only change what runs first.
constexpr uint8_t hint_present = 1, hint_windows = 2;
std::atomic<uint8_t> channel_hints[SIGVOX_CHANNELS];

uint8_t hints_of(const dtmf_state *s) {
  return s->channel >= 0 && s->channel < SIGVOX_CHANNELS ? channel_hints[s->channel].load(std::memory_order_relaxed)
                                                         : 0;
}

void keep_hints(const dtmf_state *s, uint8_t hints) {
  if (s->channel >= 0 && s->channel < SIGVOX_CHANNELS)
    channel_hints[s->channel].store(hints, std::memory_order_relaxed);
}

// A call of one block while the log is off: true when the block has been processed, false when
// nothing has changed and the integer steps are to run.
bool process_on_bounds(const dsp_kernels &k, dtmf_state *s, int32_t mode, const int16_t *samples) {
#ifdef SIGVOX_RELEASE_2600
  return false;  // its validation reads every decision's energies
#endif
  if (s->block_energy != 0.0f) return false;  // the block energy is summed onto it
  joined_blocks joined;
  auto set_windows = [&](goertzel_float_job *w) {
    joined.join(s, samples);
    float_rows_and_cols(s, joined.window1(), w[0]);
    float_rows_and_cols(s, joined.window2(), w[1]);
  };
  // jobs: 0 the check's rows and columns, 1 and 4 the 450 Hz filter and the bands, 2 and 3 the
  // shifted windows. After a digit the block most likely holds it again, so the bands run in
  // the first pass; after a pair, the windows.
  goertzel_float_job jobs[5];
  int lane_of[dtmf_band_count];
  float_rows_and_cols(s, samples, jobs[0]);
  const bool digit_likely = s->block_digit != 0;
  const uint8_t hints = hints_of(s);
  const bool windows_run = (hints & hint_windows) != 0 && !digit_likely;
  const bool bands_run = digit_likely && mode != dtmf_mode_two_block;  // test f in use
  const int held = dtmf_digit_index(static_cast<char>(s->block_digit));
  const int held_c = held >= 0 ? held % 4 : 0;
  goertzel_single_job held_column{samples, s->cols[held_c].coef, 0.0f};
  bool held_column_run = false;
  if (bands_run) {
    plan_all_bands(s, samples, jobs + 1, jobs + 4, lane_of);
  } else {
    jobs[1].samples = samples;
    for (int32_t &c : jobs[1].coef) c = 0;
    jobs[1].coef[0] = s->dial450.coef;
  }
  if (windows_run) {
    set_windows(jobs + 2);
    k.goertzel_float(jobs, 4, dtmf_block_len);
  } else if (bands_run) {
    // Burst validation will want the held digit's column energy, exactly, if the block still
    // holds it: its integer filter runs beside.
    jobs[2] = jobs[4];
    k.goertzel_float_single(jobs, 3, &held_column, dtmf_block_len);
    held_column_run = true;
    jobs[4] = jobs[2];
  } else {
    // The 450 Hz filter beside the rows and columns after a digit, else once a pair may be present.
    k.goertzel_float(jobs, digit_likely ? 2 : 1, dtmf_block_len);
  }
  window_bounds check = bounds_of(jobs[0]);
  const dtmf_verdict present = dtmf_presence_on_bounds(check.R, check.C);
  if (present != dtmf_verdict::no) {
    keep_hints(s, static_cast<uint8_t>(hint_present | ((hints & hint_present) != 0 ? hint_windows : 0)));
  } else if (hints != 0) {
    keep_hints(s, 0);
  }
  const bool windows_known = windows_run;
  dtmf_verdict holds = dtmf_verdict::no;
  job_bounds dial;  // jobs[1]'s, taken when a pair may be present: the 450 Hz filter in lane 0,
                    // then the bands when they ran
  if (present != dtmf_verdict::no) {
    if (!windows_run && !digit_likely) k.goertzel_float(jobs + 1, 1, dtmf_block_len);
    bounds_of_job(k, jobs[1], dial);
    holds = dtmf_dial_tone_on_bounds(check.R, check.C, dial.lo[0], dial.hi[0]);
  }
  if (holds == dtmf_verdict::unknown && present == dtmf_verdict::yes) {
    // On noise the 450 Hz energy and the strongest row are often close: the check's last
    // comparison then takes the integer rows and 450 Hz filter (one bank), and the rows'
    // energies, now exact, narrow the block's bounds.
    goertzel_bank_job exact;
    exact.samples = samples;
    for (int i = 0; i < 4; ++i) exact.coef[i] = s->rows[i].coef;
    exact.coef[4] = s->dial450.coef;
    exact.coef[5] = exact.coef[6] = exact.coef[7] = 0;
    k.goertzel_bank(&exact, 1, dtmf_block_len);
    holds = dtmf_dial_tone_over_rows(exact.energy, exact.energy[4]) ? dtmf_verdict::yes : dtmf_verdict::no;
    for (int i = 0; i < 4; ++i) check.R.lo[i] = check.R.hi[i] = exact.energy[i];
  }
  if (holds == dtmf_verdict::unknown) return false;
  if (holds == dtmf_verdict::no) {
    // Pass 0 on the samples themselves, then the shifted windows while no digit is found: each
    // decision on bounds where they settle it, else on the integer filters. From here the
    // state changes, pass by pass as the scanner's.
    if (s->tone_on != 0 && s->gap_on != 0) s->gap_samples += dtmf_block_len;
    const double threshold = dtmf_presence_threshold();
    const bool later_neutral = dtmf_later_passes_change_nothing(s, mode);
    window_bounds shifted[2];
    bool shifted_second = false;  // shifted[1] taken
    for (int p = 0; p < 3; ++p) {
      if (p == 1) {
        if (!windows_known) {
          set_windows(jobs + 2);
          k.goertzel_float(jobs + 2, 2, dtmf_block_len);
        }
        shifted[0] = bounds_of(jobs[2]);
        if (later_neutral && dtmf_no_pair_on_bounds(shifted[0].R, shifted[0].C)) {
          // Pass 0 had no digit: where neither window can have one, their decisions change
          // nothing.
          shifted[1] = bounds_of(jobs[3]);
          if (dtmf_no_pair_on_bounds(shifted[1].R, shifted[1].C)) break;
          shifted_second = true;
        }
      }
      if (p == 2 && !shifted_second) shifted[1] = bounds_of(jobs[3]);
      const int16_t *x = p == 0 ? samples : jobs[1 + p].samples;
      const window_bounds &b = p == 0 ? check : shifted[p - 1];
      bounded_pass d = decide_on_bounds(k, s, mode, x, b, p == 0 && bands_run ? jobs + 1 : nullptr,
                                        p == 0 && bands_run ? jobs + 4 : nullptr, lane_of,
                                        p == 0 && held_column_run ? &held_column.energy : nullptr, held_c,
                                        p == 0 && bands_run && present != dtmf_verdict::no ? &dial : nullptr);
      // Once a candidate is confirmed, burst validation compares the leader's row and column
      // of a decision without a digit with the threshold: the bounds must settle those too.
      bool row_absent = false, col_absent = false;
      const bool leader = d.kind == bounded_pass::none && mode != dtmf_mode_two_block && s->confirmed != 0;
      if (leader) {
        int row = 0, col = 0;
        dtmf_leader_tones(s, &row, &col);
        row_absent = b.R.hi[row] < threshold;
        col_absent = b.C.hi[col] < threshold;
        if ((!row_absent && !(b.R.lo[row] >= threshold)) || (!col_absent && !(b.C.lo[col] >= threshold))) {
          d.kind = bounded_pass::open;
        }
      }
      bool present = false;
      if (d.kind == bounded_pass::digit) {
        dtmf_decide_digit(s, mode, p, d.r, d.c, d.column);
      } else if (d.kind == bounded_pass::none) {
        if (leader)
          dtmf_decide_no_digit_leader(s, p, row_absent, col_absent);
        else
          dtmf_decide_no_digit(s, mode, p);
        present = d.present;
      } else {
        goertzel_bank_job exact;
        rows_and_cols(s, x, exact);
        exact.square_sum_wanted = true;
        k.goertzel_bank(&exact, 1, dtmf_block_len);
        const group_energies g = energies_of(exact);
        const float energy = exact.square_sum;
        present = decide_on(k, s, mode, p, x, g, nullptr, 0, 0, &energy) > 0;
      }
      if (!present || s->block_digit != 0) break;
    }
    std::memcpy(s->prev_block, samples, sizeof s->prev_block);
    return true;
  }
  if (!dtmf_no_digit_needs_no_energies(s, mode)) return false;
  // Over dial tone: the pre-filter changes the state, so from here the integer scan finishes
  // what the bounds leave open.
  int16_t block[dtmf_block_len];
  dtmf_prefilter_with(k, s, samples, dtmf_block_len, block, dtmf_block_len);
  joined.join(s, block);
  float_rows_and_cols(s, block, jobs[0]);
  float_rows_and_cols(s, joined.window1(), jobs[1]);
  float_rows_and_cols(s, joined.window2(), jobs[2]);
  k.goertzel_float(jobs, 3, dtmf_block_len);
  const int passes =
      passes_without_digit(bounds_of(jobs[0]), jobs[1], jobs[2], dtmf_later_passes_change_nothing(s, mode));
  if (passes > 0)
    scan_without_digit(s, mode, block, passes);
  else
    scan_prefiltered(k, s, mode, block);
  return true;
}

}  // namespace

void dtmf_process_block(dtmf_state *s, int32_t mode, const int16_t *samples, int32_t count) {
  if (samples == nullptr || count <= 0) return;
  if (!twins_as_built(s)) {
    // Not a filter bank as its initialisation builds it (no call of the library makes one):
    // the lanes here are laid out for its twins, so the plain form takes the block.
    dtmf_process_block_reference(s, mode, samples, count);
    return;
  }
  const dsp_kernels &k = dsp_active();
  const int32_t used = count < dtmf_block_len ? count : dtmf_block_len;
  // A call of exactly one block: unless pre-filtered, the block is the samples the check ran on.
  const bool one_block = count == dtmf_block_len;

#ifndef SIGVOX_RELEASE_2600
  // A faint call of one block: no pair present, so the check fails and the decision ends at
  // status 0 without a rescan; once burst validation has a confirmed candidate it also asks
  // whether that candidate's tones are absent, which a fainter block shows.
  if (one_block && dbg_enabled.load(std::memory_order_relaxed) == 0) {
    const bool leader = mode != dtmf_mode_two_block && s->confirmed != 0;
    if (faint_block(k, samples, count, leader ? dtmf_faint_no_tone : dtmf_faint_no_pair)) {
      if (s->tone_on != 0 && s->gap_on != 0) s->gap_samples += dtmf_block_len;
      if (leader)
        dtmf_decide_no_digit_leader(s, 0, true, true);
      else
        dtmf_decide_no_digit(s, mode, 0);
      std::memcpy(s->prev_block, samples, sizeof s->prev_block);
      return;
    }
  }
#else
  if (one_block && dbg_enabled.load(std::memory_order_relaxed) == 0 && quiet_block(k, samples, count)) {
    const group_energies none = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}};
    scan_block(k, s, mode, samples, none, ahead());
    return;
  }
#endif
  if (one_block && dbg_enabled.load(std::memory_order_relaxed) == 0 && process_on_bounds(k, s, mode, samples)) {
    return;
  }

  // Step 1, the dial-tone check: rows and columns over all count samples, and for a call of
  // one block its energy, which the block's decision may want.
  ahead known;
  known.energy = one_block;
  group_energies checked;
  bool holds = false;
  const int held = one_block ? dtmf_digit_index(static_cast<char>(s->block_digit)) : -1;
  // The 450 Hz filter and the bands of a likely digit run in floating point: their energies
  // are only compared, and bounds settle the comparisons nearly always (the integer filters
  // run where they do not).
  goertzel_float_job dial_jobs[2];
  int dial_lanes = 0;
  int lane_of[dtmf_band_count];
  auto dial_tone_holds = [&](const group_energies &g) {
    float l[goertzel_bank_width], h[goertzel_bank_width];
    k.goertzel_bounds(dial_jobs[0].y1, dial_jobs[0].y2, dial_jobs[0].peak, dial_jobs[0].coef, count, l, h);
    dtmf_group_bounds R, C;
    for (int i = 0; i < 4; ++i) {
      R.lo[i] = R.hi[i] = g.R[i];
      C.lo[i] = C.hi[i] = g.C[i];
    }
    const dtmf_verdict v = dtmf_dial_tone_on_bounds(R, C, l[0], h[0]);
    if (v != dtmf_verdict::unknown) return v == dtmf_verdict::yes;
    goertzel_bank_job exact;
    exact.samples = samples;
    for (int32_t &c : exact.coef) c = 0;
    exact.coef[0] = s->dial450.coef;
    k.goertzel_bank(&exact, 1, count);
    return dtmf_dial_tone_holds(g.R, g.C, exact.energy[0]);
  };
  if (held >= 0) {
    // The last decision found a digit, so this block most likely holds the same key: beside
    // the rows and columns, the 450 Hz filter and the bands of that digit.
    const int first = band_first(held / 4);
    const int last = band_last(held % 4);
    dial_lanes =
        plan_float_bands(s, samples, true, first, mode != dtmf_mode_two_block ? last : first - 1, dial_jobs, lane_of);
    goertzel_bank_job bank;
    rows_and_cols(s, samples, bank);
    bank.square_sum_wanted = true;
    k.goertzel_mixed(&bank, dial_jobs, dial_lanes, count);
    checked = energies_of(bank);
    known.block_energy = bank.square_sum;
    holds = dtmf_pair_tests(checked.R, checked.C) > 0 && dial_tone_holds(checked);
    if (!holds && mode != dtmf_mode_two_block && band_first(strongest_of(checked.R)) == first &&
        band_last(strongest_of(checked.C)) == last) {
      known.band_bounds = true;
      known.first = first;
      known.last = last;
      float_bands_from(k, checked, dial_jobs, dial_lanes, lane_of, first, last, known.B_lo, known.B_hi);
    }
  } else {
    checked = run_rows_and_cols(k, s, samples, count, one_block ? &known.block_energy : nullptr);
  }
  const int32_t pair = dtmf_pair_tests(checked.R, checked.C);
  if (pair > 0 && held < 0 && one_block && pair < 4) {
    // A pair is present, so the check wants the 450 Hz energy; since the block cannot give a
    // digit, the windows run beside it.
    goertzel_bank_job jobs[3];
    joined_blocks joined;
    joined.join(s, samples);
    rows_and_cols(s, joined.window1(), jobs[0]);
    rows_and_cols(s, joined.window2(), jobs[1]);
    jobs[2].samples = samples;
    for (int32_t &c : jobs[2].coef) c = 0;
    jobs[2].coef[0] = s->dial450.coef;
    k.goertzel_bank(jobs, 3, count);
    holds = dtmf_dial_tone_holds(checked.R, checked.C, jobs[2].energy[0]);
    if (!holds) {
      known.windows = true;
      known.w1 = energies_of(jobs[0]);
      known.w2 = energies_of(jobs[1]);
    }
  } else if (pair > 0 && held < 0) {
    // The 450 Hz filter, and the bands of the strongest pair when the block may give a digit
    // and test f is in use.
    const bool bands = one_block && mode != dtmf_mode_two_block;
    known.first = band_first(strongest_of(checked.R));
    known.last = band_last(strongest_of(checked.C));
    dial_lanes =
        plan_float_bands(s, samples, true, known.first, bands ? known.last : known.first - 1, dial_jobs, lane_of);
    k.goertzel_float(dial_jobs, dial_lanes, count);
    holds = dial_tone_holds(checked);
    if (!holds && bands) {
      known.band_bounds = true;
      float_bands_from(k, checked, dial_jobs, dial_lanes, lane_of, known.first, known.last, known.B_lo, known.B_hi);
    }
  }

  // Step 2: the block, pre-filtered when the check holds; a short call's missing samples are
  // silence.
  int16_t block[dtmf_block_len] = {};
  if (holds) {
    dtmf_prefilter_with(k, s, samples, count, block, used);
  } else {
    std::memcpy(block, samples, used * sizeof(int16_t));
  }

  // Step 3: the scanner.
  if (!holds && one_block) {
    scan_block(k, s, mode, block, checked, known);
  } else if (holds) {
    scan_prefiltered(k, s, mode, block);
  } else {
    scan_block(k, s, mode, block, run_rows_and_cols(k, s, block, dtmf_block_len), ahead());
  }
}

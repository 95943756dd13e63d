// DTMF detector. Every decision starts its filters from reset, so decisions share no filter
// memory; what links them is prev_block, block_digit, fir_delay and the validation fields.
#include "dtmf_detector.h"

#include <cmath>
#include <cstring>

#include "dsp_kernels.h"
#include "release_2600.h"
#include "signal_dbg.h"

#ifdef SIGVOX_RELEASE_2600
// Release 2.6.0.0 validates with its own steps (release_2600_dtmf.cpp); the two validations
// of this file are not called there.
#pragma GCC diagnostic ignored "-Wunused-function"
#endif

namespace {

#ifdef SIGVOX_RELEASE_2600
constexpr float presence_threshold = 600000000.0f;  // release 2.6.0.0, decision and dial tone alike
#else
constexpr float presence_threshold = 80000000.0f;  // least energy of each group's strongest filter
#endif
constexpr double reverse_twist = 8.0;  // high group must stay below 8 × low group
constexpr double twist = 15.3;         // low group must stay below 15.3 × high group
constexpr double peak_ratio = 6.3;     // strongest filter of a group against each other one
constexpr double band_ratio = 1.68;    // mode 0: pair against the bands between its tones
constexpr float dial_tone_ratio = 3.0f;
constexpr int confirm_hits = 2;
constexpr int quiet_decisions = 3;
constexpr uint32_t gap_limit = 306;  // samples
constexpr float history_ratio = 3.0f;
constexpr int8_t hits_ceiling = 127;  // a key held longer stops counting

constexpr char digit_table[] = "123A456B789C*0#D";

// Energies of one decision, handed to its validation.
struct decision {
  float R[4];
  float C[4];
  int r;
  int c;
};

int strongest(const float *e, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (e[i] > e[best]) best = i;  // ties stay with the lower index
  }
  return best;
}

void reset_burst(dtmf_state *s) {
  s->tone_on = 0;
  s->confirmed = 0;
  for (dtmf_candidate &c : s->candidates) {
    c.digit = 0;
    c.hits = 0;
  }
  s->candidate_count = 0;
  s->quiet_blocks = 0;
}

void report(dtmf_state *s, char digit) {
  digit_queue_push(s, digit);
  signal_dbg_printf(s->channel, "dtmf_detect0: detect dtmf %c \n", digit);
}

// Mode 0: a digit counts once per key press, after its tones have gone.
void validate_burst(dtmf_state *s, char d, const decision &e, int32_t pass) {
  if (d != 0) {
    s->gap_on = 0;
    s->gap_samples = 0;
    s->quiet_blocks = 0;
    s->tone_on = 1;
    int entry = 0;
    if (s->candidate_count != 0) {
      for (int i = 0; i < s->candidate_count; ++i) {
        dtmf_candidate &k = s->candidates[i];
        if (k.digit != d) continue;
        if (k.hits < hits_ceiling) {
          // Energy and hits stop together, so the mean stays a mean.
          k.energy += e.C[e.c];
          k.hits += 1;
        }
        if (k.hits >= confirm_hits) s->confirmed = 1;
        return;
      }
      entry = s->candidate_count;
    }
    dtmf_candidate &k = s->candidates[entry];
    k.digit = d;
    k.hits = 1;
    k.row = static_cast<uint8_t>(e.r);
    k.col = static_cast<uint8_t>(e.c);
    k.energy = e.C[e.c];
    s->candidate_count += 1;
    if (s->candidate_count == dtmf_candidate_slots) s->candidate_count = 0;
    return;
  }

  if (s->gap_on == 0) {
    s->gap_on = 1;
    s->gap_samples = dtmf_block_len;
  }
  if (s->confirmed == 0) {
    if (s->gap_samples >= gap_limit && pass == 0) reset_burst(s);
    return;
  }

  signal_dbg_write(s->channel, "dtmf_detect0: 7 maybe have some dtmf. \n");
  int lead = 0;
  for (int i = 1; i < s->candidate_count; ++i) {
    if (s->candidates[i].hits > s->candidates[lead].hits) lead = i;
  }
  dtmf_candidate &k = s->candidates[lead];
  if (e.R[k.row] < presence_threshold && e.C[k.col] < presence_threshold) {
    signal_dbg_write(s->channel, "dtmf_detect0: 8 maybe have some dtmf. \n");
    s->quiet_blocks += 1;
  }
  if (s->quiet_blocks < quiet_decisions) return;

  signal_dbg_write(s->channel, "dtmf_detect0: 9 maybe have some dtmf. \n");
  // hits is at least 1: every entry in use was made with one. It may be 1 when the table
  // started over after the confirmed candidate and entry 0 now holds a newer digit.
  k.energy = k.energy / static_cast<float>(k.hits);
  const float mean = k.energy;
  float reference = 0.0f;
  if (s->history_count == 3) {
    reference = (s->energy_history[0] + s->energy_history[1] + s->energy_history[2]) * 0.33333334f;
  } else if (s->history_count > 0) {
    float sum = 0.0f;
    for (int i = 0; i < s->history_count; ++i) sum += s->energy_history[i];
    reference = sum / static_cast<float>(s->history_count);
  }
  if (history_ratio * mean > reference) {
    signal_dbg_write(s->channel, "dtmf_detect0: 10 maybe have some dtmf. \n");
    s->energy_history[s->history_next] = mean;
    if (s->history_count < 3) s->history_count += 1;
    s->history_next = static_cast<int8_t>(s->history_next == 2 ? 0 : s->history_next + 1);
    report(s, k.digit);
  }
  reset_burst(s);
}

// Mode 2: reported as soon as two decisions in a row agree, again only after a break.
void validate_two_block(dtmf_state *s, char d) {
  if (d == s->last_reported) return;
  signal_dbg_write(s->channel, "dtmf_detect0: 7.1 maybe have some dtmf. \n");
  if (d != 0 && d == s->block_digit) {
    signal_dbg_write(s->channel, "dtmf_detect0: 10.1 maybe have some dtmf. \n");
    s->last_reported = d;
    report(s, d);
  } else if (s->block_digit != s->last_reported) {
    s->last_reported = 0;
  }
}

// What the reference decision computed beforehand for tests e and f.
struct reference_extras {
  float energy;
  float B[dtmf_band_count];
};

float reference_block_energy(void *context) { return static_cast<reference_extras *>(context)->energy; }

float reference_band_sum(void *context, int r, int c) {
  const reference_extras &x = *static_cast<reference_extras *>(context);
  float S = 0.0f;
  for (int b = 2 * r; b <= 10 + 3 * c; ++b) S += x.B[b];
  return S;
}

}  // namespace

// c[0] to c[33]; the rest mirror them around c[33].
const float dtmf_bandpass[dtmf_fir_taps] = {
    -0.00012135f, -0.0002176f,  -0.00121035f, -0.00133296f, 0.00041322f,  0.00215582f,  0.00150172f,  -7.75e-06f,
    0.00157699f,  0.00523566f,  0.00439168f,  -0.00239715f, -0.00650439f, -0.0024681f,  0.00037474f,  -0.00810217f,
    -0.01796388f, -0.01068554f, 0.00844844f,  0.01319177f,  -0.00010395f, 0.00028507f,  0.02948194f,  0.04909303f,
    0.02066344f,  -0.02338422f, -0.01931037f, 0.01663401f,  -0.0109953f,  -0.12506106f, -0.19066419f, -0.06655268f,
    0.17993094f,  0.3075f,      0.17993094f,  -0.06655268f, -0.19066419f, -0.12506106f, -0.0109953f,  0.01663401f,
    -0.01931037f, -0.02338422f, 0.02066344f,  0.04909303f,  0.02948194f,  0.00028507f,  -0.00010395f, 0.01319177f,
    0.00844844f,  -0.01068554f, -0.01796388f, -0.00810217f, 0.00037474f,  -0.0024681f,  -0.00650439f, -0.00239715f,
    0.00439168f,  0.00523566f,  0.00157699f,  -7.75e-06f,   0.00150172f,  0.00215582f,  0.00041322f,  -0.00133296f,
    -0.00121035f, -0.0002176f,
};

void digit_queue_push(dtmf_state *s, char digit) {
  if (s->queue_len >= dtmf_queue_capacity) return;  // full: dropped
  s->queue[s->queue_len] = digit;
  s->queue_len += 1;
  s->queue[s->queue_len] = '\0';
}

bool dtmf_dial_tone_check(dtmf_state *s, const int16_t *samples, int32_t count) {
  if (count <= 0) return false;
  goertzel_filter *bank[9] = {&s->rows[0], &s->rows[1], &s->rows[2], &s->rows[3], &s->cols[0],
                              &s->cols[1], &s->cols[2], &s->cols[3], &s->dial450};
  for (goertzel_filter *f : bank) goertzel_reset(f);
  for (int32_t t = 0; t < count; ++t) {
    for (goertzel_filter *f : bank) goertzel_step(f, samples[t]);
  }
  float R[4], C[4];
  for (int i = 0; i < 4; ++i) {
    R[i] = goertzel_energy(&s->rows[i]);
    C[i] = goertzel_energy(&s->cols[i]);
  }
  const float e450 = goertzel_energy(&s->dial450);
  for (goertzel_filter *f : bank) goertzel_reset(f);
  return dtmf_dial_tone_holds(R, C, e450);
}

namespace {

// out[i] = x[i] for i < n, whole eights first: with n a constant the compiler takes those eight
// at a time.
template <typename From, typename To>
inline void widen(const From *x, To *out, int32_t n) {
  const int32_t whole = n / 8 * 8;
  for (int32_t i = 0; i < whole; ++i) out[i] = static_cast<To>(x[i]);
  for (int32_t i = whole; i < n; ++i) out[i] = static_cast<To>(x[i]);
}

// The pre-filter's outputs toward zero, then their low 16 bits, without branches; nonzero (or
// true) when some y lies within tol of a nonzero integer, where the truncation is not yet
// settled. Whole eights first, as for widen.
inline int32_t truncate_run(const double *y, double tol, int16_t *out, int32_t from, int32_t to) {
  int32_t apart = 0;
  for (int32_t t = from; t < to; ++t) {
    apart |= static_cast<int32_t>(y[t] - tol) ^ static_cast<int32_t>(y[t] + tol);
    out[t] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(y[t]) & 0xFFFF));
  }
  return apart;
}

inline bool truncate(const double *y, double tol, int16_t *out, int32_t n) {
  const int32_t whole = n / 8 * 8;
  return (truncate_run(y, tol, out, 0, whole) | truncate_run(y, tol, out, whole, n)) != 0;
}

}  // namespace

void dtmf_prefilter_with(const dsp_kernels &kernels, dtmf_state *s, const int16_t *samples, int32_t count, int16_t *out,
                         int32_t out_count, bool ordered) {
  // The 65 earlier samples of the first output come from the delay line; the rest from the
  // block itself, so no sample is copied per output. Coefficients and samples are floats, so
  // each product is exact in double and only the order of each output's sum decides its
  // rounding; every form of the sums keeps k in order.
  // The sums run over whole fours of outputs, the window padded with zeros for them; the
  // outputs past out_count are not used.
  // The taps mirror around c[33], so the sums may run over pairs of samples, a little over
  // half the products, in any order: such a sum and the ordered one both lie within 66
  // roundings of the exact sum, so they truncate alike unless that exact sum is within
  // tolerance of a nonzero integer, where the output takes the ordered sum after all.
  static const struct bandpass_doubles {
    double c[dtmf_fir_taps];
    bool symmetric = true;
    double tolerance = 0.0;
    bandpass_doubles() {
      double magnitude = 0.0;
      for (int k = 0; k < dtmf_fir_taps; ++k) {
        c[k] = dtmf_bandpass[k];
        magnitude += std::fabs(c[k]) * 32768.0;  // bounds every partial sum
      }
      for (int k = 1; k <= 32; ++k) symmetric = symmetric && c[k] == c[66 - k];
      // Each of the two sums: at most 66 roundings of partial sums up to magnitude, 2^−53
      // relative each; four times their total to spare.
      tolerance = 4.0 * 2.0 * 66.0 * magnitude * 0x1p-53;
    }
  } bandpass;
  constexpr int32_t padded_len = (dtmf_block_len + 3) / 4 * 4;
  const int32_t sums = (out_count + 3) / 4 * 4;
  // win[0] is the delay line's oldest sample, which no output of this call reads.
  double win[dtmf_fir_taps + padded_len];
  double *const window = win + 1;
  widen(s->fir_delay, win, dtmf_fir_taps);
  if (out_count == dtmf_block_len) {
    widen(samples, window + dtmf_fir_taps - 1, dtmf_block_len);
  } else {
    for (int32_t t = 0; t < out_count; ++t) window[dtmf_fir_taps - 1 + t] = samples[t];
  }
  for (int32_t t = out_count; t < sums; ++t) window[dtmf_fir_taps - 1 + t] = 0.0;
  double y[padded_len];
  const bool pairs = bandpass.symmetric && !ordered;
  if (pairs) {
    kernels.prefilter_pairs(bandpass.c, window, y, sums);
  } else {
    kernels.prefilter_sums(bandpass.c, window, y, sums);
  }
  // Toward zero, then the low 16 bits; where a truncation boundary (a nonzero integer) lies
  // within the tolerance, the sums may truncate apart: that output takes the ordered sum.
  const bool near = out_count == dtmf_block_len ? truncate(y, bandpass.tolerance, out, dtmf_block_len)
                                                : truncate(y, bandpass.tolerance, out, out_count);
  for (int32_t t = 0; pairs && near && t < out_count; ++t) {
    if (static_cast<int32_t>(y[t] - bandpass.tolerance) != static_cast<int32_t>(y[t] + bandpass.tolerance)) {
      prefilter_sums_reference(bandpass.c, window + t, y + t, 1);
      out[t] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(y[t]) & 0xFFFF));
    }
  }
  // The delay line keeps the newest 66 input samples of the whole block.
  if (count >= dtmf_fir_taps) {
    widen(samples + count - dtmf_fir_taps, s->fir_delay, dtmf_fir_taps);
  } else {
    std::memmove(s->fir_delay, s->fir_delay + count, (dtmf_fir_taps - count) * sizeof(float));
    for (int32_t i = 0; i < count; ++i) s->fir_delay[dtmf_fir_taps - count + i] = samples[i];
  }
}

void dtmf_prefilter(dtmf_state *s, const int16_t *samples, int32_t count, int16_t *out, int32_t out_count) {
  dtmf_prefilter_with(dsp_active(), s, samples, count, out, out_count);
}

int dtmf_digit_index(char digit) {
  if (digit == 0) return -1;
  for (int i = 0; i < 16; ++i) {
    if (digit_table[i] == digit) return i;
  }
  return -1;
}

int32_t dtmf_pair_tests(const float R[4], const float C[4]) {
  const int r = strongest(R, 4);
  const int c = strongest(C, 4);
  const float Rr = R[r];
  const float Cc = C[c];
  if (!(Rr >= presence_threshold && Cc >= presence_threshold)) return 0;
  if (!(Cc < reverse_twist * Rr)) return 1;
  if (!(Rr < twist * Cc)) return 2;
  for (int j = 0; j < 4; ++j) {
    if (j != c && !(Cc >= peak_ratio * C[j])) return 3;
    if (j != r && !(Rr >= peak_ratio * R[j])) return 3;
  }
  return 4;
}

bool dtmf_dial_tone_holds(const float R[4], const float C[4], float e450) {
  const int r = strongest(R, 4);
  const int c = strongest(C, 4);
  return R[r] >= presence_threshold && C[c] >= presence_threshold && dial_tone_ratio * e450 >= R[r];
}

int32_t dtmf_decide(dtmf_state *s, int32_t mode, int32_t pass, const float R[4], const float C[4],
                    decision_extras &extras) {
#ifdef SIGVOX_RELEASE_2600
  mode = dtmf_mode_burst;  // release 2.6.0.0 has burst validation only, band test included
#endif
  decision e;
  for (int i = 0; i < 4; ++i) {
    e.R[i] = R[i];
    e.C[i] = C[i];
  }
  e.r = strongest(e.R, 4);
  e.c = strongest(e.C, 4);
  const int i = 4 * e.r + e.c;
  const float Rr = e.R[e.r];
  const float Cc = e.C[e.c];

  int32_t status = dtmf_pair_tests(e.R, e.C);
  char d = 0;
  do {
    if (status < 4) break;
    const float T = Rr + Cc;
    if (!(T > static_cast<float>(s->sensitivity) * extras.block_energy(extras.context))) break;
    status = 5;
    if (mode != dtmf_mode_two_block && !(T > band_ratio * extras.band_sum(extras.context, e.r, e.c))) break;
    status = 6;
    d = digit_table[i];
  } while (false);

  if (dbg_enabled.load(std::memory_order_relaxed) != 0) {
    signal_dbg_printf(s->channel, "dtmf_detect0: nDtmfStatus=%d, row_energy[%d]=%.0f, col_energy[%d]=%.0f", status, e.r,
                      Rr, e.c, Cc);
    signal_dbg_printf(s->channel,
                      "dtmf_detect0: row_enrg[0]=%.0f, row_enrg[1]=%.0f, row_enrg[2]=%.0f, row_enrg[3]=%.0f", e.R[0],
                      e.R[1], e.R[2], e.R[3]);
    signal_dbg_printf(s->channel,
                      "dtmf_detect0: col_enrg[0]=%.0f, col_enrg[1]=%.0f, col_enrg[2]=%.0f, col_enrg[3]=%.0f", e.C[0],
                      e.C[1], e.C[2], e.C[3]);
  }

#ifdef SIGVOX_RELEASE_2600
  dtmf2600_validate(s, d, e.R, e.C, e.r, e.c, pass);
#else
  if (mode == dtmf_mode_two_block)
    validate_two_block(s, d);
  else
    validate_burst(s, d, e, pass);
#endif
  s->block_digit = d;
  s->block_energy = 0.0f;
  return status;
}

namespace {
inline double larger(double a, double b) { return a > b ? a : b; }  // no NaN here; std::fmax is a call
}  // namespace

dtmf_verdict dtmf_presence_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C) {
  // The strongest energy of a group is at least its largest lower bound and at most its largest
  // upper bound.
  double r_lo = R.lo[0], r_hi = R.hi[0], c_lo = C.lo[0], c_hi = C.hi[0];
  for (int i = 1; i < 4; ++i) {
    r_lo = larger(r_lo, R.lo[i]);
    r_hi = larger(r_hi, R.hi[i]);
    c_lo = larger(c_lo, C.lo[i]);
    c_hi = larger(c_hi, C.hi[i]);
  }
  const double threshold = presence_threshold;
  if (r_hi < threshold || c_hi < threshold) return dtmf_verdict::no;
  if (r_lo >= threshold && c_lo >= threshold) return dtmf_verdict::yes;
  return dtmf_verdict::unknown;
}

bool dtmf_no_pair_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C) {
  // Status 4 needs a strongest row r and column c passing tests a to d. Each test is a
  // comparison that only grows more likely as the energy on its greater side grows or the one
  // on its smaller side shrinks (the products by the ratios are rounded monotonically), so a
  // pair that passes on some energies within the bounds passes on the bounds themselves.
  const double threshold = presence_threshold;
  auto peak_possible = [](const dtmf_group_bounds &g, int i) {
    for (int j = 0; j < 4; ++j) {
      if (j != i && !(g.hi[i] >= peak_ratio * g.lo[j])) return false;
    }
    return true;
  };
  for (int r = 0; r < 4; ++r) {
    if (!(R.hi[r] >= threshold) || !peak_possible(R, r)) continue;
    for (int c = 0; c < 4; ++c) {
      if (!(C.hi[c] >= threshold) || !peak_possible(C, c)) continue;
      if (C.lo[c] < reverse_twist * R.hi[r] && R.lo[r] < twist * C.hi[c]) return false;
    }
  }
  return true;
}

dtmf_verdict dtmf_dial_tone_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C, double lo450,
                                      double hi450) {
  const dtmf_verdict present = dtmf_presence_on_bounds(R, C);
  if (present == dtmf_verdict::no) return dtmf_verdict::no;
  double r_lo = R.lo[0], r_hi = R.hi[0];
  for (int i = 1; i < 4; ++i) {
    r_lo = larger(r_lo, R.lo[i]);
    r_hi = larger(r_hi, R.hi[i]);
  }
  // dial_tone_ratio × e450 is rounded to float: within 2^−24 of the product, and monotonic.
  const double ratio = dial_tone_ratio;
  if (ratio * hi450 * (1.0 + 0x1p-23) < r_lo) return dtmf_verdict::no;
  if (present == dtmf_verdict::yes && ratio * lo450 * (1.0 - 0x1p-23) >= r_hi) return dtmf_verdict::yes;
  return dtmf_verdict::unknown;
}

dtmf_verdict dtmf_pair_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C, int *r, int *c) {
  // Sure of the strongest filter and of test d: its least energy at or above 6.3 × the most of
  // every other (which makes it the strongest), and above the threshold. A pair sure of all
  // four tests is looked for first: on a digit's blocks that settles it, and such a pair
  // passes, so the bounds cannot also show that none does.
  // Only the filter with the largest upper bound can be sure (lo ≤ hi: a sure filter's least
  // is above every other's most), and none when two share it.
  // The products by the ratio are rounded monotonically, so the largest of the others' is the
  // ratio times their largest upper bound.
  auto sure_peak = [](const dtmf_group_bounds &g) {
    int i = 0;
    double top = g.hi[0], others = -INFINITY;  // the largest upper bound (the first of equals), the rest's
    for (int j = 1; j < 4; ++j) {
      const bool above = g.hi[j] > top;
      others = larger(others, above ? top : g.hi[j]);
      i = above ? j : i;
      top = above ? g.hi[j] : top;
    }
    return g.lo[i] >= static_cast<double>(presence_threshold) && g.lo[i] >= peak_ratio * others ? i : -1;
  };
  const int row = sure_peak(R);
  const int col = sure_peak(C);
  if (row >= 0 && col >= 0 && C.hi[col] < reverse_twist * R.lo[row] && R.hi[row] < twist * C.lo[col]) {
    *r = row;
    *c = col;
    return dtmf_verdict::yes;
  }
  return dtmf_no_pair_on_bounds(R, C) ? dtmf_verdict::no : dtmf_verdict::unknown;
}

dtmf_verdict dtmf_energy_test_on_bounds(double rr_lo, double rr_hi, double cc_lo, double cc_hi, double block_lo,
                                        double block_hi, int32_t sensitivity) {
  // T = Rr + Cc and sensitivity × block energy are float results: each within 2^−24 of the
  // exact value, and monotonic.
  const double t_lo = (rr_lo + cc_lo) * (1.0 - 0x1p-23), t_hi = (rr_hi + cc_hi) * (1.0 + 0x1p-23);
  const double factor = static_cast<float>(sensitivity);
  const double x_lo = factor * block_lo * (1.0 - 0x1p-23), x_hi = factor * block_hi * (1.0 + 0x1p-23);
  if (t_lo > x_hi) return dtmf_verdict::yes;
  if (t_hi <= x_lo) return dtmf_verdict::no;
  return dtmf_verdict::unknown;
}

dtmf_verdict dtmf_band_test_on_bounds(double rr_lo, double rr_hi, double cc_lo, double cc_hi, const double *band_lo,
                                      const double *band_hi, int r, int c) {
  // The band sum is a float sum of at most 20 terms (each step within 2^−24), T as above.
  double s_lo = 0.0, s_hi = 0.0;
  for (int b = 2 * r; b <= 10 + 3 * c; ++b) {
    s_lo += band_lo[b];
    s_hi += band_hi[b];
  }
  s_lo *= 1.0 - 0x1p-18;
  s_hi *= 1.0 + 0x1p-18;
  const double t_lo = (rr_lo + cc_lo) * (1.0 - 0x1p-23), t_hi = (rr_hi + cc_hi) * (1.0 + 0x1p-23);
  if (t_lo > band_ratio * s_hi * (1.0 + 0x1p-50)) return dtmf_verdict::yes;
  if (t_hi <= band_ratio * s_lo * (1.0 - 0x1p-50)) return dtmf_verdict::no;
  return dtmf_verdict::unknown;
}

double dtmf_presence_threshold() { return presence_threshold; }

void dtmf_leader_tones(const dtmf_state *s, int *row, int *col) {
  int lead = 0;  // as validate_burst picks it
  for (int i = 1; i < s->candidate_count; ++i) {
    if (s->candidates[i].hits > s->candidates[lead].hits) lead = i;
  }
  *row = s->candidates[lead].row;
  *col = s->candidates[lead].col;
}

void dtmf_decide_no_digit_leader(dtmf_state *s, int32_t pass, bool row_absent, bool col_absent) {
#ifndef SIGVOX_RELEASE_2600
  int row = 0, col = 0;
  dtmf_leader_tones(s, &row, &col);
  decision e{};  // energies that compare with the threshold as the true ones do
  e.R[row] = row_absent ? 0.0f : presence_threshold;
  e.C[col] = col_absent ? 0.0f : presence_threshold;
  validate_burst(s, 0, e, pass);
#else
  (void)pass;
  (void)row_absent;
  (void)col_absent;
#endif
  s->block_digit = 0;
  s->block_energy = 0.0f;
}

void dtmf_decide_digit(dtmf_state *s, int32_t mode, int32_t pass, int r, int c, float column) {
  const char d = digit_table[4 * r + c];
#ifndef SIGVOX_RELEASE_2600
  decision e{};  // burst validation reads the column's energy, the row and the column
  e.r = r;
  e.c = c;
  e.C[c] = column;
  if (mode == dtmf_mode_two_block)
    validate_two_block(s, d);
  else
    validate_burst(s, d, e, pass);
#else
  (void)mode;
  (void)pass;
  (void)column;
#endif
  s->block_digit = d;
  s->block_energy = 0.0f;
}

bool dtmf_dial_tone_over_rows(const float R[4], float e450) { return dial_tone_ratio * e450 >= R[strongest(R, 4)]; }

bool dtmf_no_digit_needs_no_energies(const dtmf_state *s, int32_t mode) {
#ifdef SIGVOX_RELEASE_2600
  (void)s;
  (void)mode;
  return false;  // its validation reads the energies of every decision
#else
  return mode == dtmf_mode_two_block || s->confirmed == 0;
#endif
}

bool dtmf_later_passes_change_nothing(const dtmf_state *s, int32_t mode) {
#ifdef SIGVOX_RELEASE_2600
  (void)s;
  (void)mode;
  return false;
#else
  // Mode 2: a decision without a digit clears last_reported unless the decision before it
  // found that digit; once it is 0, one without a digit leaves it so.
  if (mode == dtmf_mode_two_block) return s->last_reported == 0 || s->block_digit != s->last_reported;
  return s->confirmed == 0;
#endif
}

void dtmf_decide_no_digit(dtmf_state *s, int32_t mode, int32_t pass) {
#ifndef SIGVOX_RELEASE_2600
  const decision unread{};  // validate_burst reads it only once a candidate is confirmed
  if (mode == dtmf_mode_two_block)
    validate_two_block(s, 0);
  else
    validate_burst(s, 0, unread, pass);
#else
  (void)mode;
  (void)pass;
#endif
  s->block_digit = 0;
  s->block_energy = 0.0f;
}

// The reference decision: all 28 filters of the state and the block energy, sample by sample.
int32_t dtmf_detect0(dtmf_state *s, const int16_t *block, int32_t mode, int32_t pass) {
  for (int t = 0; t < dtmf_block_len; ++t) {
    const int16_t x = block[t];
    s->block_energy += static_cast<float>(static_cast<int32_t>(x) * x);
    for (goertzel_filter &f : s->rows) goertzel_step(&f, x);
    for (goertzel_filter &f : s->cols) goertzel_step(&f, x);
    for (goertzel_filter &f : s->bands) goertzel_step(&f, x);
  }

  float R[4], C[4];
  reference_extras extras;
  for (int i = 0; i < 4; ++i) {
    R[i] = goertzel_energy(&s->rows[i]);
    C[i] = goertzel_energy(&s->cols[i]);
  }
  for (int i = 0; i < dtmf_band_count; ++i) extras.B[i] = goertzel_energy(&s->bands[i]);
  extras.energy = s->block_energy;
  for (goertzel_filter &f : s->rows) goertzel_reset(&f);
  for (goertzel_filter &f : s->cols) goertzel_reset(&f);
  for (goertzel_filter &f : s->bands) goertzel_reset(&f);

  decision_extras ask{&extras, reference_block_energy, reference_band_sum};
  return dtmf_decide(s, mode, pass, R, C, ask);
}

void dtmf_scan_block(dtmf_state *s, int32_t mode, const int16_t *block) {
  if (s->tone_on != 0 && s->gap_on != 0) s->gap_samples += dtmf_block_len;
  int32_t status = dtmf_detect0(s, block, mode, 0);
  // Energy but no digit: the digit may straddle the boundary, so look at the shifted windows.
  if (status > 0 && s->block_digit == 0) {
    int16_t window[dtmf_block_len];
    constexpr int32_t back1 = dtmf_window1_back, back2 = dtmf_window2_back;
    std::memcpy(window, s->prev_block + dtmf_block_len - back1, back1 * sizeof(int16_t));
    std::memcpy(window + back1, block, (dtmf_block_len - back1) * sizeof(int16_t));
    status = dtmf_detect0(s, window, mode, 1);
    if (status > 0 && s->block_digit == 0) {
      std::memcpy(window, s->prev_block + dtmf_block_len - back2, back2 * sizeof(int16_t));
      std::memcpy(window + back2, block, (dtmf_block_len - back2) * sizeof(int16_t));
      dtmf_detect0(s, window, mode, 2);
    }
  }
  std::memcpy(s->prev_block, block, sizeof s->prev_block);
}

void dtmf_process_block_reference(dtmf_state *s, int32_t mode, const int16_t *samples, int32_t count) {
  if (samples == nullptr || count <= 0) return;
  const int32_t used = count < dtmf_block_len ? count : dtmf_block_len;
  int16_t block[dtmf_block_len] = {};  // a short call's missing samples are silence
  if (dtmf_dial_tone_check(s, samples, count)) {
    dtmf_prefilter_with(*dsp_table(dsp_path::reference), s, samples, count, block, used, true);
  } else {
    std::memcpy(block, samples, used * sizeof(int16_t));
  }
  dtmf_scan_block(s, mode, block);
}

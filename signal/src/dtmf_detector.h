// DTMF detector: dial-tone check, band-pass pre-filter, block scanner, per-block decision and
// the two validations, feeding the channel's digit queue.
#ifndef SIGVOX_DTMF_DETECTOR_H
#define SIGVOX_DTMF_DETECTOR_H

#include <cstdint>

#include "dtmf_state.h"

constexpr int32_t dtmf_mode_burst = 0;      // burst validation
constexpr int32_t dtmf_mode_two_block = 2;  // two-block validation

// A block with energy but no digit is looked at again through two windows that start this
// many samples back in the previous block (a third and two thirds of a block), for a digit
// that straddles the boundary. Pass 1 is the first window, pass 2 the second.
constexpr int32_t dtmf_window1_back = dtmf_block_len / 3;      // 34
constexpr int32_t dtmf_window2_back = 2 * dtmf_block_len / 3;  // 68
static_assert(dtmf_window1_back == 34 && dtmf_window2_back == 68, "the windows' offsets");

// One call's block. Any count is safe: the first 102 samples are analysed (missing ones count
// as silence), all count samples take part in the dial-tone check and the pre-filter; count
// of 0 or less, or no samples, analyses nothing.
void dtmf_process_block(dtmf_state *s, int32_t mode, const int16_t *samples, int32_t count);

// Block energies (Σ x² over 102 samples) at or below which no row and column filter reach the
// presence threshold together, and no row or column filter reaches it at all: why, in
// dtmf_block_fast.cpp.
constexpr int64_t dtmf_faint_no_pair = 2700000;
constexpr int64_t dtmf_faint_no_tone = 1450000;

// The decision on 102 samples; pass 0 for the block itself, 1 and 2 for the shifted windows.
// Returns nDtmfStatus, 0 to 6.
int32_t dtmf_detect0(dtmf_state *s, const int16_t *block, int32_t mode, int32_t pass);

void digit_queue_push(dtmf_state *s, char digit);

// The steps of block processing in their plain form, sample by sample through the state's
// filters: what dtmf_process_block must match result for result (its tests hold it to that).
void dtmf_process_block_reference(dtmf_state *s, int32_t mode, const int16_t *samples, int32_t count);

// What tests e and f read besides the group energies, asked for only when the chain gets there:
// the block's energy (x² summed in sample order onto block_energy) and the band sum of the
// digit at row r, column c.
struct decision_extras {
  void *context;
  float (*block_energy)(void *context);
  float (*band_sum)(void *context, int r, int c);
};

// The decision's chain, trace lines and validation on given row and column energies; sets
// block_digit, clears block_energy, returns nDtmfStatus. The filters are not touched.
int32_t dtmf_decide(dtmf_state *s, int32_t mode, int32_t pass, const float R[4], const float C[4],
                    decision_extras &extras);

// Parts of block processing, exposed for tests.
bool dtmf_dial_tone_check(dtmf_state *s, const int16_t *samples, int32_t count);
// Filters the first out_count samples into out (out_count at most one block, 102, and at most
// count); the delay line then ends on the newest of all count samples.
void dtmf_prefilter(dtmf_state *s, const int16_t *samples, int32_t count, int16_t *out, int32_t out_count);
void dtmf_scan_block(dtmf_state *s, int32_t mode, const int16_t *block);

// Position of a digit in the digit table (4 × row + column), or -1 for none.
int dtmf_digit_index(char digit);
// Tests a to d of the decision on the group energies: the status they reach, 0 to 4.
int32_t dtmf_pair_tests(const float R[4], const float C[4]);
// The dial-tone check's verdict on its energies.
bool dtmf_dial_tone_holds(const float R[4], const float C[4], float e450);
// The pre-filter with the sums of a given path: ordered, each output's sum in tap order (the
// plain form); otherwise over pairs of mirrored taps, the ordered sum taken only for an output
// whose truncation the pairs cannot settle.
struct dsp_kernels;
void dtmf_prefilter_with(const dsp_kernels &kernels, dtmf_state *s, const int16_t *samples, int32_t count, int16_t *out,
                         int32_t out_count, bool ordered = false);

// ---- decisions on bounds of the energies ----------------------------------------------------
// Where every energy of a decision is only known to lie in an interval, some outcomes are
// already certain: these say which, and are used while the log is off, where the energies
// themselves are not printed.

struct dtmf_group_bounds {
  double lo[4];
  double hi[4];
};

enum class dtmf_verdict { no, yes, unknown };

// Whether the pair tests get past test a (status above 0) on every energy within the bounds.
dtmf_verdict dtmf_presence_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C);
// True when no energies within the bounds reach status 4, so the decision has no digit.
bool dtmf_no_pair_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C);
// The dial-tone check's verdict on every energy within the bounds.
dtmf_verdict dtmf_dial_tone_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C, double lo450,
                                      double hi450);
// Tests a to d on bounds: no when no energies within them pass, yes when all do, with the
// strongest row and column in r and c (then the same for every energy within the bounds).
dtmf_verdict dtmf_pair_on_bounds(const dtmf_group_bounds &R, const dtmf_group_bounds &C, int *r, int *c);
// Test e on bounds, for a pair that passes tests a to d: the row and column energies' bounds,
// the block energy's (summed from 0 in sample order) and the channel's sensitivity.
dtmf_verdict dtmf_energy_test_on_bounds(double rr_lo, double rr_hi, double cc_lo, double cc_hi, double block_lo,
                                        double block_hi, int32_t sensitivity);
// Test f on bounds: the pair's bounds and those of the bands from band 2r to band 10 + 3c.
dtmf_verdict dtmf_band_test_on_bounds(double rr_lo, double rr_hi, double cc_lo, double cc_hi, const double *band_lo,
                                      const double *band_hi, int r, int c);
// The presence threshold of the pair tests and the dial-tone check.
double dtmf_presence_threshold();
// Burst validation's leading candidate, whose row and column energies a decision without a
// digit compares with the threshold once a candidate is confirmed.
void dtmf_leader_tones(const dtmf_state *s, int *row, int *col);
// dtmf_decide for a decision known to have no digit, while the log is off, in burst validation
// with a candidate confirmed: whether the leader's row and column energies are below the
// threshold, which is all that validation reads of them.
void dtmf_decide_no_digit_leader(dtmf_state *s, int32_t pass, bool row_absent, bool col_absent);
// dtmf_decide for a decision known to give the digit of row r and column c, while the log is
// off: column is the column's energy, which burst validation reads.
void dtmf_decide_digit(dtmf_state *s, int32_t mode, int32_t pass, int r, int c, float column);
// The dial-tone check's verdict where a pair is known to be present: its last comparison, of the
// 450 Hz energy against the strongest row.
bool dtmf_dial_tone_over_rows(const float R[4], float e450);
// True when the channel's validation, given a decision without a digit, reads none of its
// energies (mode 2, or mode 0 before a candidate is confirmed): such a decision can then be
// made without them.
bool dtmf_no_digit_needs_no_energies(const dtmf_state *s, int32_t mode);
// True when, before a block's first decision, a first decision without a digit would leave
// the later ones of the block nothing to change as long as they find no digit either (mode 0
// before a candidate is confirmed: the first sets gap_on, and only a first decision drops a
// burst; mode 2 once the first has left last_reported at 0). The shifted windows then need
// only be shown to hold no digit, not how far their decisions get.
bool dtmf_later_passes_change_nothing(const dtmf_state *s, int32_t mode);
// dtmf_decide for a decision known to have no digit, while the log is off and
// dtmf_no_digit_needs_no_energies holds: the same changes to the state.
void dtmf_decide_no_digit(dtmf_state *s, int32_t mode, int32_t pass);

extern const float dtmf_bandpass[dtmf_fir_taps];

#endif

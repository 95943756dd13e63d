// Release 2.6.0.0, the earlier release that sites still run, is built from these same sources
// a second time with SIGVOX_RELEASE_2600 defined (libsigvox_2600.so, and the sigvox.dll under
// release-2.6.0.0/). Where that release behaves differently, the sources branch on the switch
// at compile time; its own steps are declared here. Nothing is switched at run time.
#ifndef SIGVOX_RELEASE_2600_H
#define SIGVOX_RELEASE_2600_H

#include <cstdint>

#ifdef SIGVOX_RELEASE_2600

#include "dtmf_state.h"

// ---- DTMF burst validation of release 2.6.0.0 ---------------------------------------------
// Its steps in their order, each on the decision's digit d (0 for none), its row and column
// energies R and C with the strongest row r and column c, and the pass (0 the block itself).
//
//  1. dtmf2600_count_hit: a decision counts for an existing candidate of its digit only when
//     that candidate's mean high-group energy is at most twice this decision's;
//  2. dtmf2600_needed_hits / dtmf2600_is_confirmed: 2 decisions while the hit-count history
//     holds fewer than 3 reported digits, else the history's mean hit count (less 2 when it is
//     4 or more); a candidate with at least that many hits, or with 5 or more, is confirmed;
//  3. dtmf2600_early_report: a candidate other than entry 0 confirmed with 3 hits or more
//     while the tone lasts: the candidate with the most hits is reported at once when it has
//     enough hits, and the confirmed one becomes the only entry;
//  4. dtmf2600_tone_end: the tone has ended in a decision where the leading candidate's mean
//     high-group energy exceeds 8 × this decision's energy at its column; after three such
//     decisions the leader is reported when it has enough hits, and the burst starts over;
//  5. dtmf2600_history_tick: the hit-count history is emptied when the calls since it was
//     started, divided by the digits it holds plus one, exceed 23.

constexpr int dtmf2600_history_capacity = 20;  // hit counts of the last reported digits
constexpr int dtmf2600_short_history = 3;      // fewer reported digits than this: 2 hits do
constexpr int dtmf2600_first_needed = 2;       // hits needed while the history is short
constexpr int dtmf2600_mean_lowered_from = 4;  // a mean of this or more is lowered by 2
constexpr int dtmf2600_mean_lowered_by = 2;
constexpr int dtmf2600_always_confirms = 5;       // hits that confirm whatever the history says
constexpr int dtmf2600_early_hits = 3;            // least hits of an early confirmation
constexpr float dtmf2600_count_ratio = 2.0f;      // candidate's mean ≤ 2 × this decision's energy
constexpr float dtmf2600_end_ratio = 8.0f;        // candidate's mean > 8 × energy at its column
constexpr int32_t dtmf2600_calls_per_digit = 23;  // history age limit, calls per (digits + 1)
constexpr int dtmf2600_quiet_decisions = 3;       // decisions after the tone before the report
constexpr uint32_t dtmf2600_gap_limit = 306;      // samples: an unconfirmed burst is dropped
static_assert(sizeof(dtmf_state::hit_history) == dtmf2600_history_capacity, "one entry per digit");

// Hits a candidate needs, from the hit-count history.
int32_t dtmf2600_needed_hits(const dtmf_state *s);
bool dtmf2600_is_confirmed(int32_t hits, int32_t needed);

// The whole validation of one decision (the steps above in their order).
void dtmf2600_validate(dtmf_state *s, char d, const float R[4], const float C[4], int r, int c, int32_t pass);

// Once per dtmf_rcv call that hands over samples, before its decisions: ages the history.
void dtmf2600_history_tick(dtmf_state *s);

// ---- tone ------------------------------------------------------------------------------
// The block is tone when the mean magnitude of its samples (sum of |x| over n, in integer
// division) is 200 or more; no filters, no block energy.
constexpr int64_t tone2600_mean_magnitude = 200;
bool tone2600_block_decision(const int16_t *samples, int32_t count);

#endif  // SIGVOX_RELEASE_2600

#endif

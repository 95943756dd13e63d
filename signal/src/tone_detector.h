// Call-progress tone detector: each call's block is judged tone or no tone by three Goertzel
// filters (350, 400, 450 Hz), burst and gap lengths are kept in milliseconds, and four timing
// tests turn them into results.
#ifndef SIGVOX_TONE_DETECTOR_H
#define SIGVOX_TONE_DETECTOR_H

#include <cstdint>

#include "dtmf_state.h"
#include "sigvox.h"
#include "tone_state.h"

// tone_rcv results.
constexpr int32_t tone_result_none = 0;
constexpr int32_t tone_result_long = 1;    // one uninterrupted tone reached long_min
constexpr int32_t tone_result_cycle = 2;   // regular on/off cycle
constexpr int32_t tone_result_bursts = 4;  // regular bursts
constexpr int32_t tone_result_single = 5;  // a single burst of single_min to single_max ended

// The defaults that tone_open puts into every slot's parameters.
constexpr tone_params tone_default_params = {
    3000,  // long_min, ms
    750,   // cycle_max, ms
#ifdef SIGVOX_RELEASE_2600
    300,  // cycle_min, ms (release 2.6.0.0)
#else
    220,  // cycle_min, ms
#endif
    2,     // cycle_count, bursts and gaps
    2500,  // burst_max, ms
    800,   // burst_min, ms
    2,     // burst_count, bursts
    200,   // single_max, ms
    75,    // single_min, ms
};

// True when the block is tone. Uses and leaves reset the cp filters and cp_energy of s.
// count ≤ 0 or no samples: no tone.
bool tone_block_decision(dtmf_state *s, const int16_t *samples, int32_t count);
// The same, sample by sample through the state's filters: the plain form, which
// tone_block_decision matches result for result and state for state.
bool tone_block_decision_reference(dtmf_state *s, const int16_t *samples, int32_t count);

// Burst and gap bookkeeping for one call's block of count samples (count / 8 ms).
void tone_track(tone_state *t, bool tone, int32_t count);

// The four timing tests, each true when its result holds. cycle_test and burst_test read the
// last cycle_count or burst_count history entries: a count of 0 compares nothing and never
// holds, a count above 15 compares the whole 15-entry history.
bool long_tone_test(tone_state *t);
bool cycle_test(const tone_state *t);
bool burst_test(const tone_state *t);
bool single_test(const tone_state *t);

// The tests in their order; the first that holds gives the result and disarms the pending
// ones. 0 when none holds (the pending tests stay armed).
int32_t tone_run_tests(tone_state *t);

// Appends v as the newest of a history whose window is count entries (0 to 15 are used, larger
// counts act as 15); entries older than the window stay as they are.
void tone_history_push(int32_t *history, uint16_t count, int32_t v);

// Entries of a history that a count reads: the count itself, at most 15.
int32_t tone_window(uint16_t count);

#endif

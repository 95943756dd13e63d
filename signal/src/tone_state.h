// Per-channel state of the call-progress tone detector (all zero when a context is created).
// Its three Goertzel filters and energy accumulator sit in dtmf_state (cp, cp_energy).
#ifndef SIGVOX_TONE_STATE_H
#define SIGVOX_TONE_STATE_H

#include <cstdint>

#include "sigvox.h"

constexpr int tone_history_len = 15;  // entries of each history; counts 1 to 15 read a window

struct tone_state {
  int32_t gap_ms;                        // length of the current gap (blocks without tone)
  int32_t burst_ms;                      // length of the current burst (blocks with tone)
  uint8_t cycle_pending;                 // a burst has ended since the last result
  int32_t cycle_on[tone_history_len];    // burst lengths for the cycle test, newest last
  int32_t cycle_off[tone_history_len];   // gap lengths for the cycle test, newest last
  uint8_t burst_pending;                 // the burst test is due
  int32_t burst_hist[tone_history_len];  // burst lengths for the burst test, newest last
  uint8_t long_reported;                 // result 1 has been given for the current tone
  int32_t long_ms;                       // length of the current tone for the long-tone test
  uint8_t single_pending;                // the single-burst test is due
  int32_t last_burst_ms;                 // length of the last finished burst
  tone_params params;                    // the channel's parameters
};

#endif

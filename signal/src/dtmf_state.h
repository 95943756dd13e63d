// Per-channel state of the DTMF detector, built by dtmf_filter_bank_init.
#ifndef SIGVOX_DTMF_STATE_H
#define SIGVOX_DTMF_STATE_H

#include <cstdint>

#include "goertzel.h"

constexpr int dtmf_block_len = 102;       // samples per decision
constexpr int dtmf_queue_capacity = 128;  // digits
constexpr int dtmf_fir_taps = 66;         // band-pass pre-filter length
constexpr int dtmf_band_count = 20;
constexpr int dtmf_candidate_slots = 5;

struct dtmf_candidate {
  char digit;    // digit character, 0 for a free entry
  int8_t hits;   // decisions that found this digit (stops at 127)
  uint8_t row;   // low-group index of its first decision
  uint8_t col;   // high-group index of its first decision
  float energy;  // sum of the high-group energies of its decisions
};

struct dtmf_state {
  char queue[dtmf_queue_capacity + 1];              // reported digits not yet read, oldest first, NUL after
  int32_t queue_len;                                // digits in queue (0 to 128)
  int32_t sensitivity;                              // energy-share factor of the share test (38 at open)
  int32_t channel;                                  // the channel's slot, the log channel
  goertzel_filter rows[4];                          // 697, 770, 852, 941 Hz
  goertzel_filter cols[4];                          // 1209, 1336, 1477, 1633 Hz
  goertzel_filter dial450;                          // 450 Hz, dial-tone check
  goertzel_filter bands[dtmf_band_count];           // 733 to 1580 Hz, between the groups' tones
  goertzel_filter cp[3];                            // 350, 400, 450 Hz: used by the tone detector only
  float cp_energy;                                  // tone detector's block energy
  int32_t block_digit;                              // digit of the most recent decision, 0 for none
  int32_t last_reported;                            // mode 2: digit last reported, 0 for none
  float block_energy;                               // sum of squared samples of the block being analysed
  int16_t prev_block[dtmf_block_len];               // previous block as the scanner saw it
  uint8_t tone_on;                                  // mode 0: a digit burst is being tracked
  uint8_t gap_on;                                   // mode 0: the current block run has no digit
  uint8_t confirmed;                                // mode 0: a candidate has been seen in two decisions
  dtmf_candidate candidates[dtmf_candidate_slots];  // mode 0: digits seen during the burst
  int8_t candidate_count;                           // mode 0: entries in use (0 to 4)
  int8_t quiet_blocks;                              // mode 0: decisions with the leader's tones absent
  uint32_t gap_samples;                             // mode 0: length of the digit-less run, samples
  float energy_history[3];                          // mode 0: mean high-group energies of last 3 digits
  int8_t history_count;                             // valid energy_history entries (0 to 3)
  int8_t history_next;                              // next energy_history slot to write (0 to 2)
  float fir_delay[dtmf_fir_taps];                   // pre-filter delay line, newest last
#ifdef SIGVOX_RELEASE_2600
  int8_t hit_history[20];    // hit counts of the last reported digits, a ring
  int8_t hit_history_count;  // valid hit_history entries (0 to 20)
  int8_t hit_history_next;   // next hit_history entry to write (0 to 19)
  int32_t history_calls;     // dtmf_rcv calls since the history was started
#endif
};

// Empties the queue and sets every filter, flag and counter to its start value.
void dtmf_filter_bank_init(dtmf_state *s);

#endif

// The DTMF detector's filter bank and the start values of its validation state. The cp filters
// are built here too, for the tone detector that shares the context.

#include "dtmf_state.h"

namespace {
constexpr double row_hz[4] = {697, 770, 852, 941};
constexpr double col_hz[4] = {1209, 1336, 1477, 1633};
constexpr double dial_hz = 450;
// Between the two groups: the energy a true pair must dominate in burst validation.
constexpr double band_hz[dtmf_band_count] = {733,  770,  811,  852,  897,  941,  991,  1041, 1081, 1121,
                                             1161, 1209, 1253, 1293, 1336, 1386, 1428, 1477, 1530, 1580};
constexpr double cp_hz[3] = {350, 400, 450};
}  // namespace

void dtmf_filter_bank_init(dtmf_state *s) {
  s->queue_len = 0;
  s->queue[0] = '\0';
  for (int i = 0; i < 4; ++i) goertzel_init(&s->rows[i], row_hz[i]);
  for (int i = 0; i < 4; ++i) goertzel_init(&s->cols[i], col_hz[i]);
  goertzel_init(&s->dial450, dial_hz);
  for (int i = 0; i < dtmf_band_count; ++i) goertzel_init(&s->bands[i], band_hz[i]);
  for (int i = 0; i < 3; ++i) goertzel_init(&s->cp[i], cp_hz[i]);

  s->block_digit = 0;
  s->last_reported = 0;
  s->block_energy = 0.0f;
  s->cp_energy = 0.0f;
  s->tone_on = 0;
  s->gap_on = 0;
  s->confirmed = 0;
  for (dtmf_candidate &c : s->candidates) {
    c.digit = 0;
    c.hits = 0;
  }
  s->candidate_count = 0;
  s->quiet_blocks = 0;
  s->history_count = 0;
  s->history_next = 0;
  for (float &e : s->energy_history) e = 0.0f;
}

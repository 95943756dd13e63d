// The call-progress part of the demo's sample recording: after the number has been dialled the
// line is engaged, and busy tone follows, 450 Hz at -10 dBm0, 350 ms on and 350 ms off.
// sigvox's tone family reports it as a cadence (result 2) from the third burst on.
#ifndef SIGVOX_SCAN_SAMPLE_TONE_H
#define SIGVOX_SCAN_SAMPLE_TONE_H

#include "synth.h"

inline void append_busy_tone(synth::track &t) {
  constexpr int bursts = 8;
  t.silence(1200);  // the exchange thinks
  for (int i = 0; i < bursts; ++i) t.tone(450, synth::dbm0_to_amplitude(-10), 350).silence(350);
}

#endif

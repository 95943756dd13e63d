// The caller-ID part of the demo's sample recording: an incoming call's caller ID after what
// the recording already holds, as the line carries it between the first and second ring.
#ifndef SIGVOX_SAMPLE_CALLERID_H
#define SIGVOX_SAMPLE_CALLERID_H

#include <cstdint>
#include <vector>

#include "fsk.h"
#include "synth.h"

// pcm followed by 600 ms of quiet line, a Bell 202 multiple-data message (date and time,
// number, name) at -13 dBm0 over line noise, and 500 ms of quiet line.
inline std::vector<int16_t> sample_with_callerid(std::vector<int16_t> pcm) {
  synth::fsk_modulator m(synth::bell202, synth::dbm0_to_amplitude(-13));
  m.silence(4800)
      .transmission(synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}}))
      .silence(4000)
      .add_noise(synth::dbm0_to_amplitude(-50) / 1.4142, 202);
  const std::vector<int16_t> cid = m.pcm();
  pcm.insert(pcm.end(), cid.begin(), cid.end());
  return pcm;
}

#endif

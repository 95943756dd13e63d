#include "call_sample.h"

#include <cmath>

#include "fsk.h"
#include "synth.h"

namespace {

constexpr double ring_on_ms = 1500;   // one ring; the tone family's burst test takes 800-2500 ms
constexpr double ring_off_ms = 3500;  // between rings; the caller ID comes in the first pause
constexpr double cid_delay_ms = 500;  // end of the first ring to the caller ID's seizure
constexpr double busy_on_ms = 350;    // busy tone cadence
constexpr int busy_bursts = 8;

void append(std::vector<double> &out, const std::vector<double> &piece) {
  out.insert(out.end(), piece.begin(), piece.end());
}

void append_quiet(std::vector<double> &out, double ms) {
  out.resize(out.size() + static_cast<size_t>(ms * synth::sample_rate / 1000.0), 0.0);
}

void append_ring(std::vector<double> &out) {
  synth::track t;
  t.tone_pair(400, synth::dbm0_to_amplitude(-12), 450, synth::dbm0_to_amplitude(-12), ring_on_ms);
  append(out, t.raw());
}

}  // namespace

call_script demo_call(int line) {
  call_script s;
  if (line == 1) {
    s.lead_ms = 1300;  // the second call arrives a second later
    s.date = "12301531";
    s.number = "01174960123";
    s.name = "B CALLER";
    s.digits = "*1397";
    s.seed = 2;
  }
  return s;
}

std::vector<int16_t> synthesise_call(const call_script &script) {
  std::vector<double> line;
  append_quiet(line, script.lead_ms);

  append_ring(line);
  const size_t pause_start = line.size();
  append_quiet(line, cid_delay_ms);
  synth::fsk_modulator cid(synth::bell202, synth::dbm0_to_amplitude(-13));
  cid.transmission(synth::callerid_mdm({{0x01, script.date}, {0x02, script.number}, {0x07, script.name}}));
  append(line, cid.raw());
  const size_t pause_samples = static_cast<size_t>(ring_off_ms * synth::sample_rate / 1000.0);
  if (line.size() - pause_start < pause_samples) line.resize(pause_start + pause_samples, 0.0);
  append_ring(line);

  append_quiet(line, 800);  // answered: the caller hears the line open
  synth::track keys;
  synth::dtmf_key key;
  key.level_dbm0 = -9;
  key.twist_db = 2;
  key.on_ms = 90;
  keys.dial(script.digits.c_str(), key, 250);
  append(line, keys.raw());

  append_quiet(line, 1000);  // the far end hangs up; the exchange sends busy tone
  synth::track busy;
  for (int i = 0; i < busy_bursts; ++i) busy.tone(450, synth::dbm0_to_amplitude(-10), busy_on_ms).silence(busy_on_ms);
  append(line, busy.raw());
  append_quiet(line, 300);

  synth::noise n(script.seed);
  const double noise_rms = synth::dbm0_to_amplitude(-50) / std::sqrt(2.0);
  const double hum = synth::dbm0_to_amplitude(-45);
  constexpr double pi = 3.14159265358979323846;
  std::vector<int16_t> pcm(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const double v = line[i] + noise_rms * n.gaussian() + hum * std::sin(2 * pi * 50.0 * i / synth::sample_rate);
    const double r = std::lround(v);
    pcm[i] = static_cast<int16_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
  }
  return pcm;
}

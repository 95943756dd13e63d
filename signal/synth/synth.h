// Test-signal synthesiser for line audio at 8000 Hz: tones and tone pairs with level, twist,
// frequency offset and duration, noise, and the G.711 codecs. Used by the signal tests, the
// DLL check and the demo's sample generator.
#ifndef SIGVOX_SYNTH_H
#define SIGVOX_SYNTH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace synth {

constexpr double sample_rate = 8000.0;  // Hz

// Peak amplitude of a sine at the given level; 0 dBm0 is 3.14 dB below a full-scale sine
// (the A-law reference).
double dbm0_to_amplitude(double dbm0);

// Nominal low and high frequency of a keypad digit ("123A456B789C*0#D"); false for others.
bool dtmf_frequencies(char digit, double *low_hz, double *high_hz);

// How one key press sounds on the line.
struct dtmf_key {
  double level_dbm0 = -10.0;    // level of the low-group tone
  double twist_db = 0.0;        // high-group level minus low-group level
  double offset_percent = 0.0;  // both tones shifted by this share of their frequency
  double on_ms = 60.0;          // tone length
};

// A recording built piece by piece: each piece appends to the end, mix_* add over what is
// already there. Samples are kept as floating point until pcm().
class track {
 public:
  size_t size() const { return buffer_.size(); }
  double duration_ms() const { return size() * 1000.0 / sample_rate; }

  track &silence(double ms);
  track &samples(size_t count);  // appends count samples of silence
  track &tone(double freq_hz, double amplitude, double ms);
  track &tone_pair(double f1_hz, double a1, double f2_hz, double a2, double ms);
  track &dtmf(char digit, const dtmf_key &key = dtmf_key());
  // Digits with a pause after each.
  track &dial(const char *digits, const dtmf_key &key, double pause_ms);

  // Over the whole track so far (or from start for count samples).
  track &mix_tone(double freq_hz, double amplitude, size_t start = 0, size_t count = SIZE_MAX);
  track &mix_noise(double rms, uint32_t seed, size_t start = 0, size_t count = SIZE_MAX);

  // Rounded and clipped to 16 bits.
  std::vector<int16_t> pcm() const;
  const std::vector<double> &raw() const { return buffer_; }

 private:
  void add_sine(size_t start, size_t count, double freq_hz, double amplitude);
  std::vector<double> buffer_;
  double phase_ = 0.0;  // keeps consecutive pieces of one tone continuous
};

// Gaussian noise generator with a fixed seed, so tests repeat exactly.
class noise {
 public:
  explicit noise(uint32_t seed) : state_(seed ? seed : 1u) {}
  double gaussian();  // mean 0, variance 1
 private:
  uint32_t next();
  uint32_t state_;
};

// G.711 as the box's lines carry it.
uint8_t alaw_encode(int16_t x);
int16_t alaw_decode(uint8_t a);
uint8_t ulaw_encode(int16_t x);
int16_t ulaw_decode(uint8_t u);
std::vector<int16_t> through_alaw(const std::vector<int16_t> &pcm);

}  // namespace synth

#endif

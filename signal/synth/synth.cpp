// Test-signal synthesiser.
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace synth {

namespace {
constexpr double pi = 3.14159265358979323846;
constexpr double row_hz[4] = {697, 770, 852, 941};
constexpr double col_hz[4] = {1209, 1336, 1477, 1633};
// Listed row by row, so that index / 4 picks the row tone and index % 4 the column tone: '6' is at
// index 6, giving 770 and 1477 Hz.
constexpr char keypad[] = "123A456B789C*0#D";

size_t ms_to_samples(double ms) { return static_cast<size_t>(std::lround(ms * sample_rate / 1000.0)); }
}  // namespace

// Divides by 20 because the result is an amplitude, not a power: 3.14 dBm0 gives 32768 and 20 dB
// less gives a tenth of that.
double dbm0_to_amplitude(double dbm0) { return 32768.0 * std::pow(10.0, (dbm0 - 3.14) / 20.0); }

bool dtmf_frequencies(char digit, double *low_hz, double *high_hz) {
  // strchr would also find the terminating NUL, at index 16, which lies beyond the row table;
  // hence the test for it first.
  const char *p = digit != '\0' ? std::strchr(keypad, digit) : nullptr;
  if (p == nullptr) return false;
  const int i = static_cast<int>(p - keypad);
  *low_hz = row_hz[i / 4];
  *high_hz = col_hz[i % 4];
  return true;
}

// Adds to samples that must already exist, so callers grow or clip to the buffer first. The sine
// starts at phase_, which is read but not advanced here, so both tones of a pair start at the same
// phase.
void track::add_sine(size_t start, size_t count, double freq_hz, double amplitude) {
  const double step = 2.0 * pi * freq_hz / sample_rate;
  for (size_t i = 0; i < count; ++i) buffer_[start + i] += amplitude * std::sin(step * static_cast<double>(i) + phase_);
}

track &track::samples(size_t count) {
  buffer_.resize(buffer_.size() + count, 0.0);
  return *this;
}

track &track::silence(double ms) { return samples(ms_to_samples(ms)); }

track &track::tone(double freq_hz, double amplitude, double ms) {
  const size_t start = size();
  const size_t count = ms_to_samples(ms);
  samples(count);
  add_sine(start, count, freq_hz, amplitude);
  return *this;
}

track &track::tone_pair(double f1_hz, double a1, double f2_hz, double a2, double ms) {
  const size_t start = size();
  const size_t count = ms_to_samples(ms);
  samples(count);
  add_sine(start, count, f1_hz, a1);
  add_sine(start, count, f2_hz, a2);
  return *this;
}

track &track::dtmf(char digit, const dtmf_key &key) {
  double low = 0, high = 0;
  // An unknown digit still takes up its key time, as silence, so the later digits of a dialled
  // string keep their places.
  if (!dtmf_frequencies(digit, &low, &high)) return silence(key.on_ms);
  const double k = 1.0 + key.offset_percent / 100.0;
  const double a_low = dbm0_to_amplitude(key.level_dbm0);
  const double a_high = dbm0_to_amplitude(key.level_dbm0 + key.twist_db);
  // A fresh phase per key press, as a real keypad gives.
  phase_ += 1.0;
  return tone_pair(low * k, a_low, high * k, a_high, key.on_ms);
}

track &track::dial(const char *digits, const dtmf_key &key, double pause_ms) {
  for (const char *d = digits; *d != '\0'; ++d) dtmf(*d, key).silence(pause_ms);
  return *this;
}

track &track::mix_tone(double freq_hz, double amplitude, size_t start, size_t count) {
  if (start >= size()) return *this;
  // Compares against the room left rather than adding start and count, which could overflow with
  // the default count of SIZE_MAX.
  add_sine(start, std::min(count, size() - start), freq_hz, amplitude);
  return *this;
}

track &track::mix_noise(double rms, uint32_t seed, size_t start, size_t count) {
  if (start >= size()) return *this;
  // A new generator per call makes the noise depend on the seed alone: the same seed gives the
  // same sequence wherever start lies.
  noise gen(seed);
  const size_t n = std::min(count, size() - start);
  for (size_t i = 0; i < n; ++i) buffer_[start + i] += rms * gen.gaussian();
  return *this;
}

std::vector<int16_t> track::pcm() const {
  std::vector<int16_t> out(buffer_.size());
  for (size_t i = 0; i < buffer_.size(); ++i) {
    // Clamped while still floating point, since converting an out-of-range double to int16_t is
    // undefined.
    const double v = std::clamp(std::round(buffer_[i]), -32768.0, 32767.0);
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

uint32_t noise::next() {
  // xorshift32: small, fast and the same on every platform.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return state_;
}

double noise::gaussian() {
  // Box-Muller on two uniform values in (0, 1].
  const double u1 = (next() + 1.0) / 4294967296.0;
  // Adding 1.0 makes the sum a double, so it cannot wrap, and keeps the value above 0, where the
  // logarithm above is finite. Every result uses up two draws.
  const double u2 = (next() + 1.0) / 4294967296.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
}

uint8_t alaw_encode(int16_t x) {
  int v = x;
  uint8_t sign = 0x80;
  if (v < 0) {
    sign = 0;
    // Maps -1 to 0 and -32768 to 32767, so the magnitude fits 15 bits and both signs have equally
    // many steps.
    v = -v - 1;
  }
  v >>= 3;  // 13-bit magnitude
  uint8_t code;
  if (v < 32) {
    code = static_cast<uint8_t>(v >> 1);
  } else {
    // Segment 1 holds magnitudes 32 to 63 and each further one doubles the range, up to 2048 to
    // 4095 in segment 7. For x = 1000 the magnitude is 125, the segment 2 and the low bits 15, so
    // the code is 0xAF, sent as 0xFA.
    int seg = 1;
    while (seg < 7 && v >= (64 << (seg - 1))) ++seg;
    code = static_cast<uint8_t>((seg << 4) | ((v >> seg) & 0x0F));
  }
  return static_cast<uint8_t>((sign | code) ^ 0x55);
}

int16_t alaw_decode(uint8_t a) {
  a ^= 0x55;
  const int seg = (a >> 4) & 0x07;
  // The 8 places the result mid-step, and 0x100 restores the leading bit that the encoder dropped.
  // 0xFA gives (248 + 256) << 1 = 1008; no code decodes to 0.
  int mag = ((a & 0x0F) << 4) + 8;
  if (seg != 0) mag = (mag + 0x100) << (seg - 1);
  return static_cast<int16_t>((a & 0x80) ? mag : -mag);
}

uint8_t ulaw_encode(int16_t x) {
  constexpr int bias = 0x84;
  int v = x;
  uint8_t sign = 0;
  if (v < 0) {
    v = -v;
    sign = 0x80;
  }
  // The clip leaves room for the bias, 32635 + 132 = 32767, and the bias ensures a leading bit at
  // position 7 or higher for the segment search. For 1000 the sum is 1132, segment 3, low bits 1,
  // which gives 0x31, inverted to 0xCE.
  v = std::min(v, 32635) + bias;
  int seg = 0;
  while (seg < 7 && (v >> (seg + 8)) != 0) ++seg;
  const uint8_t code = static_cast<uint8_t>((seg << 4) | ((v >> (seg + 3)) & 0x0F));
  return static_cast<uint8_t>(~(sign | code));
}

int16_t ulaw_decode(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  const int seg = (u >> 4) & 0x07;
  // Rebuilds the biased value and then removes the bias: 0xCE gives (8 + 132) << 3 = 1120, less
  // 132 is 988. Silence survives exactly, as 0 encodes to 0xFF and returns as 0.
  const int mag = ((((u & 0x0F) << 3) + 0x84) << seg) - 0x84;
  return static_cast<int16_t>((u & 0x80) ? -mag : mag);
}

std::vector<int16_t> through_alaw(const std::vector<int16_t> &pcm) {
  std::vector<int16_t> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = alaw_decode(alaw_encode(pcm[i]));
  return out;
}

}  // namespace synth

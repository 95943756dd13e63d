// 1200-baud FSK modulator and caller-ID message layouts.
#include "fsk.h"

#include <algorithm>
#include <cmath>

#include "synth.h"

namespace synth {

namespace {
constexpr double two_pi = 6.28318530717958647692;
}

// The clock origin and bit count start at zero along with the empty buffer, so bits may be sent at
// once without a leading mark or silence.
fsk_modulator::fsk_modulator(fsk_tones tones, double amplitude, double offset_hz)
    : tones_(tones), amplitude_(amplitude), offset_hz_(offset_hz) {}

// Each sample is taken at the stored phase before the phase advances, so a change of frequency
// bends the wave without a jump. The fmod keeps the phase small over long signals.
void fsk_modulator::tone_samples(double freq_hz, size_t count) {
  const double step = two_pi * freq_hz / sample_rate;
  for (size_t i = 0; i < count; ++i) {
    buffer_.push_back(amplitude_ * std::sin(phase_));
    phase_ = std::fmod(phase_ + step, two_pi);  // continuous phase across bits
  }
}

fsk_modulator &fsk_modulator::bit(int b) {
  bits_sent_ += 1;
  // The end of the bit is computed from the run's origin, not from the previous bit, so rounding
  // errors don't add up: bits 1, 2 and 3 end at samples 7, 13 and 20, giving lengths 7, 6 and 7.
  // The subtraction below relies on the buffer ending exactly at the last bit edge.
  const size_t end =
      clock_origin_ + static_cast<size_t>(std::llround(static_cast<double>(bits_sent_) * sample_rate / fsk_baud));
  tone_samples((b ? tones_.mark_hz : tones_.space_hz) + offset_hz_, end - buffer_.size());
  return *this;
}

fsk_modulator &fsk_modulator::bits(int b, int count) {
  for (int i = 0; i < count; ++i) bit(b);
  return *this;
}

fsk_modulator &fsk_modulator::character(uint8_t c) {
  bit(0);
  for (int i = 0; i < 8; ++i) bit((c >> i) & 1);
  return bit(1);
}

fsk_modulator &fsk_modulator::characters(const std::vector<uint8_t> &bytes) {
  for (uint8_t c : bytes) character(c);
  return *this;
}

fsk_modulator &fsk_modulator::seizure(int count) {
  // With start bit 0 and stop bit 1 around it, 0x55 sent low bit first alternates 0 and 1 without
  // a break, also from one character to the next.
  for (int i = 0; i < count; ++i) character(0x55);
  return *this;
}

fsk_modulator &fsk_modulator::mark(size_t count) {
  tone_samples(tones_.mark_hz + offset_hz_, count);
  // The length is in samples and need not be whole bits, so the bit clock has to restart here;
  // with the old origin the next bit's end would no longer match the buffer.
  clock_origin_ = buffer_.size();
  bits_sent_ = 0;
  return *this;
}

fsk_modulator &fsk_modulator::silence(size_t count) {
  buffer_.resize(buffer_.size() + count, 0.0);
  clock_origin_ = buffer_.size();
  bits_sent_ = 0;
  return *this;
}

fsk_modulator &fsk_modulator::transmission(const std::vector<uint8_t> &message, int seizure_chars,
                                           size_t mark_samples) {
  seizure(seizure_chars).mark(mark_samples).characters(message);
  return bits(1, 4);
}

fsk_modulator &fsk_modulator::add_noise(double rms, uint32_t seed) {
  noise n(seed);
  for (double &x : buffer_) x += rms * n.gaussian();
  return *this;
}

std::vector<int16_t> fsk_modulator::pcm() const {
  std::vector<int16_t> out(buffer_.size());
  std::transform(buffer_.begin(), buffer_.end(), out.begin(),
                 [](double x) { return static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L)); });
  return out;
}

std::vector<uint8_t> callerid_message(uint8_t type, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> m;
  m.push_back(type);
  m.push_back(static_cast<uint8_t>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  unsigned sum = 0;
  for (uint8_t b : m) sum += b;
  // Makes all bytes, checksum included, sum to 0 modulo 256. Type 0x04, length 1 and body "1"
  // (0x31) add up to 0x36, so the checksum is 0xCA.
  m.push_back(static_cast<uint8_t>(-sum & 0xFF));
  return m;
}

std::vector<uint8_t> callerid_sdm(const std::string &mmddhhmm, const std::string &number) {
  std::vector<uint8_t> body(mmddhhmm.begin(), mmddhhmm.end());
  body.insert(body.end(), number.begin(), number.end());
  return callerid_message(0x04, body);
}

std::vector<uint8_t> callerid_mdm(const std::vector<callerid_param> &params) {
  std::vector<uint8_t> body;
  for (const callerid_param &p : params) {
    body.push_back(p.type);
    // This length counts the value alone, while the outer length also covers each parameter's two
    // header bytes: a 10-digit number adds 12 to it.
    body.push_back(static_cast<uint8_t>(p.value.size()));
    body.insert(body.end(), p.value.begin(), p.value.end());
  }
  return callerid_message(0x80, body);
}

}  // namespace synth

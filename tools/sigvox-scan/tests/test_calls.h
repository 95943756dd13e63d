// Known calls for sigvox-scan's tests, described in continuous time and rendered at any sample
// rate, so that the same call can be written as an 8000 Hz original and at the rates of
// softphones and recorders without resampling in the test. Written to files with libsndfile.
#ifndef SIGVOX_SCAN_TEST_CALLS_H
#define SIGVOX_SCAN_TEST_CALLS_H

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fsk.h"
#include "synth.h"

namespace test_calls {

class call {
 public:
  call &silence(double ms) {
    at_ += ms / 1000.0;
    return *this;
  }
  call &tone(double f, double dbm0, double ms) { return pair(f, dbm0, 0, -200, ms); }
  call &pair(double f1, double dbm1, double f2, double dbm2, double ms) {
    pieces_.push_back({piece::tones,
                       at_,
                       ms / 1000.0,
                       f1,
                       synth::dbm0_to_amplitude(dbm1),
                       f2,
                       dbm2 > -150 ? synth::dbm0_to_amplitude(dbm2) : 0.0,
                       {}});
    at_ += ms / 1000.0;
    return *this;
  }
  // Digits: low group at -9 dBm0, high group 2 dB above, `on` ms each with `off` ms after.
  call &dial(const std::string &digits, double on, double off) {
    for (char d : digits) {
      double lo = 0, hi = 0;
      synth::dtmf_frequencies(d, &lo, &hi);
      pair(lo, -9, hi, -7, on).silence(off);
    }
    return *this;
  }
  // On-hook caller ID at 1200 Bd, Bell 202 tones, -13 dBm0: seizure, marks, the message.
  call &caller_id(const std::vector<uint8_t> &message) {
    std::vector<int> bits;
    for (int i = 0; i < 300; ++i) bits.push_back(i % 2 == 0 ? 0 : 1);  // 30 characters 0x55
    for (int i = 0; i < 180; ++i) bits.push_back(1);                   // mark signal, 150 ms
    for (uint8_t c : message) {
      bits.push_back(0);
      for (int b = 0; b < 8; ++b) bits.push_back((c >> b) & 1);
      bits.push_back(1);
    }
    for (int i = 0; i < 12; ++i) bits.push_back(1);
    const double length = bits.size() / synth::fsk_baud;
    pieces_.push_back({piece::fsk, at_, length, 0, synth::dbm0_to_amplitude(-13), 0, 0, bits});
    at_ += length;
    return *this;
  }
  double seconds() const { return at_; }

  // Samples in [-1, 1) at `rate`, with line noise at -55 dBm0.
  std::vector<float> render(int rate, uint32_t seed) const {
    const size_t n = static_cast<size_t>(std::ceil(at_ * rate));
    std::vector<double> s(n, 0.0);
    for (const piece &p : pieces_) {
      const size_t first = static_cast<size_t>(std::ceil(p.start * rate));
      const size_t end = std::min(n, static_cast<size_t>(std::ceil((p.start + p.length) * rate)));
      double phase = 0;
      for (size_t i = first; i < end; ++i) {
        const double t = static_cast<double>(i) / rate - p.start;
        if (p.kind == piece::tones) {
          s[i] += p.a1 * std::sin(2 * M_PI * p.f1 * t) + p.a2 * std::sin(2 * M_PI * p.f2 * t);
        } else {
          const size_t bit = std::min(p.bits.size() - 1, static_cast<size_t>(t * synth::fsk_baud));
          const double f = p.bits[bit] ? synth::bell202.mark_hz : synth::bell202.space_hz;
          s[i] += p.a1 * std::sin(phase);
          phase += 2 * M_PI * f / rate;  // continuous phase across the bit edges
        }
      }
    }
    std::mt19937 noise(seed);
    std::normal_distribution<double> gauss(0.0, synth::dbm0_to_amplitude(-55) / std::sqrt(2.0));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>((s[i] + gauss(noise)) / 32768.0);
    return out;
  }

 private:
  struct piece {
    enum kind_t { tones, fsk } kind;
    double start, length;  // s
    double f1, a1, f2, a2;
    std::vector<int> bits;
  };
  double at_ = 0;
  std::vector<piece> pieces_;
};

// A caller dials a number over a quiet line, the line is busy, caller ID of the next call.
inline call call_a() {
  call c;
  c.silence(500).dial("0163", 80, 140).silence(400).dial("2960983", 70, 160).silence(900);
  for (int i = 0; i < 6; ++i) c.tone(450, -10, 350).silence(350);
  c.silence(600).caller_id(synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}}));
  return c.silence(600);
}

// Another line: caller ID first, then a short number with * and #, then a cadence.
inline call call_b() {
  call c;
  c.silence(800).caller_id(synth::callerid_sdm("01020304", "5550123")).silence(700);
  c.dial("7#25*9", 90, 150).silence(700);
  for (int i = 0; i < 5; ++i) c.tone(425, -12, 300).silence(300);
  return c.silence(500);
}

// Writes one or more channels (padded with silence to the longest) to `path`.
inline bool write_recording(const std::string &path, int rate, int format,
                            const std::vector<std::vector<float>> &channels, std::string *error) {
  size_t frames = 0;
  for (const auto &c : channels) frames = std::max(frames, c.size());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = format;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG || (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    double quality = 0.9;  // lossy formats: a good archive's setting
    sf_command(f, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
  }
  std::vector<float> frame(frames * channels.size(), 0.0f);
  for (size_t c = 0; c < channels.size(); ++c) {
    for (size_t i = 0; i < channels[c].size(); ++i) frame[i * channels.size() + c] = channels[c][i];
  }
  const sf_count_t written = sf_writef_float(f, frame.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
  if (written != static_cast<sf_count_t>(frames)) {
    *error = "short write to " + path;
    return false;
  }
  return true;
}

}  // namespace test_calls

#endif

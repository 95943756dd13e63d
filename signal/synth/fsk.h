// 1200-baud FSK modulator for on-hook caller-ID test signals: continuous phase, Bell 202 or
// V.23 tone pairs, a channel-seizure run of 0x55 characters, a mark signal of chosen length and
// asynchronous characters (start bit, eight data bits least significant first, stop bit); and
// the two common message layouts with their checksum.
#ifndef SIGVOX_SYNTH_FSK_H
#define SIGVOX_SYNTH_FSK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace synth {

struct fsk_tones {
  double mark_hz;   // bit 1
  double space_hz;  // bit 0
};
constexpr fsk_tones bell202{1200.0, 2200.0};
constexpr fsk_tones v23{1300.0, 2100.0};

constexpr double fsk_baud = 1200.0;

// Builds the signal piece by piece; bit edges fall on the nearest sample of the 1200 Bd clock,
// so a bit is 6 or 7 samples and 1200 bits are exactly 8000 samples.
class fsk_modulator {
 public:
  // amplitude: peak of the sine; offset_hz: added to both tones.
  fsk_modulator(fsk_tones tones, double amplitude, double offset_hz = 0.0);

  fsk_modulator &bit(int b);
  fsk_modulator &bits(int b, int count);
  fsk_modulator &character(uint8_t c);  // start, 8 data bits LSB first, stop
  fsk_modulator &characters(const std::vector<uint8_t> &bytes);
  fsk_modulator &seizure(int count);     // count characters 0x55
  fsk_modulator &mark(size_t count);     // exactly count samples of mark tone
  fsk_modulator &silence(size_t count);  // no carrier; the phase carries on

  // Whole caller-ID transmission: seizure, mark signal, message, a few idle marks.
  fsk_modulator &transmission(const std::vector<uint8_t> &message, int seizure_chars = 30, size_t mark_samples = 1200);

  fsk_modulator &add_noise(double rms, uint32_t seed);  // over all samples so far

  size_t size() const { return buffer_.size(); }
  const std::vector<double> &raw() const { return buffer_; }
  std::vector<int16_t> pcm() const;  // rounded and clipped to 16 bits

 private:
  void tone_samples(double freq_hz, size_t count);
  fsk_tones tones_;
  double amplitude_;
  double offset_hz_;
  double phase_ = 0.0;
  uint64_t bits_sent_ = 0;   // bit clock, counted from the first bit of each bit run
  size_t clock_origin_ = 0;  // sample where the bit clock's run began
  std::vector<double> buffer_;
};

// type, length, body, checksum (the two's complement of the sum of the other bytes).
std::vector<uint8_t> callerid_message(uint8_t type, const std::vector<uint8_t> &body);

// Single-data-message layout (type 0x04): date and time "MMDDHHMM" then the number.
std::vector<uint8_t> callerid_sdm(const std::string &mmddhhmm, const std::string &number);

// One parameter of the multiple-data-message layout (type 0x80).
struct callerid_param {
  uint8_t type;  // 0x01 date and time, 0x02 number, 0x04 number absent, 0x07 name, 0x08 name absent
  std::string value;
};
std::vector<uint8_t> callerid_mdm(const std::vector<callerid_param> &params);

}  // namespace synth

#endif

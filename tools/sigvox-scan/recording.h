// A recording opened for scanning: any file libsndfile reads, at any sample rate and with any
// number of channels, delivered as 16-bit samples at 8000 Hz, one stream per channel.
//
// Other rates are resampled with libsoxr (linear phase). soxr takes its filter's delay out of
// the start of its output, so output sample n lies at n / 8000 s of the recording; the samples
// that are still inside the filter when the file ends come out when it is flushed. Event times
// counted in output samples thus need no further correction.
#ifndef SIGVOX_SCAN_RECORDING_H
#define SIGVOX_SCAN_RECORDING_H

#include <sndfile.h>
#include <soxr.h>

#include <cstdint>
#include <string>
#include <vector>

class recording {
 public:
  recording() = default;
  recording(const recording &) = delete;
  recording &operator=(const recording &) = delete;
  ~recording();

  bool open(const std::string &path, std::string *error);
  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  int64_t frames() const { return info_.frames; }  // at the file's own rate
  std::string format() const;                      // "WAV A-law", "FLAC 16-bit", ...

  // The next samples of every channel at 8000 Hz, the same number for each; false once the
  // recording is done (with *error set when it ended in a read error).
  bool read(std::vector<std::vector<int16_t>> *lines, std::string *error);
  uint64_t delivered() const { return delivered_; }  // samples per channel so far

 private:
  bool resample_chunk(const float *in, size_t frames, std::vector<std::vector<int16_t>> *lines, std::string *error);

  SNDFILE *file_ = nullptr;
  SF_INFO info_{};
  soxr_t soxr_ = nullptr;
  bool ended_ = false;
  uint64_t delivered_ = 0;
  std::vector<int16_t> shorts_;
  std::vector<float> floats_;
  std::vector<float> resampled_;
};

#endif

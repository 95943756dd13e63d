// Line recordings on disk: 8000 Hz mono WAV files (16-bit PCM, A-law or u-law) in, 16-bit PCM
// WAV files out.
#ifndef ZQREC_AUDIO_FILE_H
#define ZQREC_AUDIO_FILE_H

#include <cstdint>
#include <string>
#include <vector>

// Samples per second on a telephone line: the box's rate, and every file's in and out.
constexpr int line_rate = 8000;

// A count of line samples in seconds.
inline double line_seconds(uint64_t samples) { return static_cast<double>(samples) / line_rate; }

// The file's samples; false with *error set when it cannot be read or is not 8000 Hz mono.
bool read_line_recording(const std::string &path, std::vector<int16_t> *samples, std::string *error);

// Opened at the start of a recording, appended to as the samples come, closed at the end.
class wav_writer {
 public:
  wav_writer() = default;
  ~wav_writer();
  wav_writer(const wav_writer &) = delete;
  wav_writer &operator=(const wav_writer &) = delete;

  bool open(const std::string &path, std::string *error);
  bool write(const int16_t *samples, size_t count);
  bool close(std::string *error);
  const std::string &path() const { return path_; }

 private:
  void *file_ = nullptr;  // SNDFILE
  std::string path_;
  bool failed_ = false;
};

#endif

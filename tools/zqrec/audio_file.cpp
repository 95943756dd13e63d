/*
 * Moves line recordings between disk and memory through libsndfile. Reading is a single call that
 * opens, checks, loads and closes one file. Writing is spread over an object that keeps the
 * libsndfile handle from open to close. A short write is remembered there, blocks further writes
 * and is reported by close.
 */
#include "audio_file.h"

#include <sndfile.h>

bool read_line_recording(const std::string &path, std::vector<int16_t> *samples, std::string *error) {
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int sub = info.format & SF_FORMAT_SUBMASK;
  std::string problem;
  // A-law and u-law pass beside PCM because sf_readf_short hands all three over as 16-bit linear
  // samples.
  if (major != SF_FORMAT_WAV || (sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_ALAW && sub != SF_FORMAT_ULAW)) {
    problem = "not a 16-bit PCM, A-law or u-law WAV file";
  } else if (info.samplerate != line_rate) {
    problem = "sample rate is " + std::to_string(info.samplerate) + " Hz; a telephone line carries 8000 Hz";
  } else if (info.channels != 1) {
    problem = std::to_string(info.channels) + " channels; one line is one channel";
  }
  if (!problem.empty()) {
    sf_close(f);
    *error = path + ": " + problem;
    return false;
  }
  // Sized only after the checks, so a rejected file leaves the caller's vector as it was.
  samples->assign(static_cast<size_t>(info.frames), 0);
  const sf_count_t got = sf_readf_short(f, samples->data(), info.frames);
  sf_close(f);
  if (got != info.frames) {
    *error = path + ": the file ends before its " + std::to_string(info.frames) + " samples";
    return false;
  }
  return true;
}

// Covers early exits only: the result of sf_close is dropped here, so a caller who needs the
// outcome calls close first.
wav_writer::~wav_writer() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE *>(file_));
}

bool wav_writer::open(const std::string &path, std::string *error) {
  SF_INFO info{};
  info.samplerate = line_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  file_ = f;
  path_ = path;
  failed_ = false;
  return true;
}

bool wav_writer::write(const int16_t *samples, size_t count) {
  if (file_ == nullptr || failed_) return false;
  const sf_count_t n = static_cast<sf_count_t>(count);
  if (sf_writef_short(static_cast<SNDFILE *>(file_), samples, n) != n) failed_ = true;
  return !failed_;
}

bool wav_writer::close(std::string *error) {
  if (file_ == nullptr) return true;
  const int rc = sf_close(static_cast<SNDFILE *>(file_));
  // Cleared before the result is judged, so the destructor cannot close the same handle twice.
  file_ = nullptr;
  if (failed_ || rc != 0) {
    *error = "writing " + path_ + " failed";
    return false;
  }
  return true;
}

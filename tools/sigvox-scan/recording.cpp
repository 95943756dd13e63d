// Reading and resampling a recording for sigvox-scan.
#include "recording.h"

#include <cmath>
#include <mutex>

namespace {

// Turns a sound file into 16-bit samples at 8000 Hz, a chunk at a time. open() must succeed before
// read() is called; it fills info_ and, for any other rate, creates the resampler, whose presence
// then picks the path in read(). Samples at 8000 Hz are copied as integers, while other rates are
// read as floats and pass through resample_chunk() and to_pcm16(). The caller repeats read() until
// it returns false, and *error then tells a failure from the end.
constexpr int target_rate = 8000;  // Hz, what sigvox takes
constexpr sf_count_t chunk_frames = 4096;

// Clamps before the cast, which is undefined for values outside 16 bits: 0.5 gives 16384, while
// 1.0 gives 32768 and is cut to 32767.
int16_t to_pcm16(float x) {
  const float s = std::nearbyint(x * 32768.0f);  // libsndfile's scale for 16-bit data
  if (!(s > -32768.0f)) return -32768;           // NaN too
  if (s > 32767.0f) return 32767;
  return static_cast<int16_t>(s);
}

// libsndfile packs container and sample coding into one number, so each is looked up by itself; a
// part without a name is left out.
std::string format_name(int format) {
  SF_FORMAT_INFO major{};
  major.format = format & SF_FORMAT_TYPEMASK;
  SF_FORMAT_INFO sub{};
  sub.format = format & SF_FORMAT_SUBMASK;
  std::string out;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) out = major.name;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
    out += (out.empty() ? "" : ", ");
    out += sub.name;
  }
  return out;
}

}  // namespace

recording::~recording() {
  if (soxr_ != nullptr) soxr_delete(soxr_);
  if (file_ != nullptr) sf_close(file_);
}

bool recording::open(const std::string &path, std::string *error) {
  info_ = SF_INFO{};
  {
    // A failed open leaves its reason in one process-wide place: one open at a time.
    static std::mutex opening;
    std::lock_guard<std::mutex> hold(opening);
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
      *error = "cannot read " + path + ": " + sf_strerror(nullptr);
      return false;
    }
  }
  if (info_.channels < 1 || info_.samplerate < 1) {
    *error = path + ": " + std::to_string(info_.channels) + " channels at " + std::to_string(info_.samplerate) +
             " Hz is not a recording";
    return false;
  }
  if (info_.samplerate != target_rate) {
    soxr_error_t e = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    // Without an I/O spec soxr takes and gives interleaved floats, the layout that sf_readf_float
    // delivers.
    soxr_ = soxr_create(info_.samplerate, target_rate, static_cast<unsigned>(info_.channels), &e, nullptr, &quality,
                        nullptr);
    if (soxr_ == nullptr || e != nullptr) {
      *error = path + ": cannot resample " + std::to_string(info_.samplerate) +
               " Hz to 8000 Hz: " + (e ? e : "no resampler");
      return false;
    }
  }
  return true;
}

std::string recording::format() const { return format_name(info_.format); }

bool recording::resample_chunk(const float *in, size_t frames, std::vector<std::vector<int16_t>> *lines,
                               std::string *error) {
  const size_t c = static_cast<size_t>(info_.channels);
  // Room for this chunk's output; the loop below takes more turns when the filter holds more.
  const size_t room = frames * target_rate / static_cast<size_t>(info_.samplerate) + 64;
  resampled_.resize(room * c);
  size_t used = 0;
  for (;;) {
    size_t taken = 0;
    size_t made = 0;
    // A null input flushes the filter; it then gives what it holds, a piece per turn.
    const soxr_error_t e = soxr_process(soxr_, in ? in + used * c : nullptr, in ? frames - used : 0, &taken,
                                        resampled_.data(), room, &made);
    if (e != nullptr) {
      *error = std::string("resampling failed: ") + e;
      return false;
    }
    used += taken;
    for (size_t i = 0; i < made; ++i) {
      for (size_t ch = 0; ch < c; ++ch) (*lines)[ch].push_back(to_pcm16(resampled_[i * c + ch]));
    }
    // With input, a completely filled buffer may mean that more is waiting, so the loop goes on
    // even when all frames are taken. A flush ends at the first turn that gives nothing.
    if (in != nullptr ? used >= frames && made < room : made == 0) return true;
  }
}

bool recording::read(std::vector<std::vector<int16_t>> *lines, std::string *error) {
  const size_t c = static_cast<size_t>(info_.channels);
  lines->resize(c);
  for (auto &l : *lines) l.clear();
  // The filter can take in a whole chunk and give nothing yet, so reading goes on until a sample
  // comes out or the file ends.
  while (!ended_) {
    sf_count_t n = 0;
    if (soxr_ == nullptr) {
      // 8000 Hz: the samples as the file holds them, with no resampling in between.
      shorts_.resize(static_cast<size_t>(chunk_frames) * c);
      n = sf_readf_short(file_, shorts_.data(), chunk_frames);
      for (sf_count_t i = 0; i < n; ++i) {
        for (size_t ch = 0; ch < c; ++ch) (*lines)[ch].push_back(shorts_[static_cast<size_t>(i) * c + ch]);
      }
    } else {
      floats_.resize(static_cast<size_t>(chunk_frames) * c);
      n = sf_readf_float(file_, floats_.data(), chunk_frames);
      if (n > 0 && !resample_chunk(floats_.data(), static_cast<size_t>(n), lines, error)) return false;
    }
    if (n <= 0) {
      ended_ = true;
      const int e = sf_error(file_);
      if (e != SF_ERR_NO_ERROR) {
        *error = "read error after " + std::to_string(delivered_) + " samples: " + sf_error_number(e);
        return false;
      }
      // If the flush yields samples, this call still returns true; the next one finds ended_ set
      // and returns false.
      if (soxr_ != nullptr && !resample_chunk(nullptr, 0, lines, error)) return false;
    }
    if (!(*lines)[0].empty()) break;
  }
  delivered_ += (*lines)[0].size();
  return !(*lines)[0].empty();
}

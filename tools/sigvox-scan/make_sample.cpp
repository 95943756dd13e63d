// Writes the demo's sample recording: a number dialled on a line as a caller would, with dial
// tone under the first digit, uneven levels, twist, timing and tuning, mains hum and line
// noise. Prints the digits it dialled.
//   sigvox-make-sample [--rate HZ] [--channels N] [--format alaw|ulaw|pcm16] OUT.wav
// Other rates than 8000 Hz resample the call (with libsoxr); each channel carries the same call.
#include <sndfile.h>
#include <soxr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sample_callerid.h"
#include "sample_tone.h"
#include "synth.h"

namespace {

struct press {
  char digit;
  double level_dbm0;  // low-group tone
  double twist_db;    // high group above the low group
  double offset_percent;
  double on_ms;
  double pause_ms;  // after the tone
};

// 01632 960983#: groups with longer pauses between them, as people dial.
const press presses[] = {
    {'0', -9.0, 2.0, 0.3, 95, 180},   {'1', -8.5, 2.5, -0.4, 80, 140},  {'6', -9.5, 1.5, 0.6, 70, 160},
    {'3', -10.0, 3.0, -0.2, 85, 520}, {'2', -8.0, 2.0, 0.5, 110, 480},  {'9', -11.0, 3.5, -0.7, 75, 130},
    {'6', -9.0, 2.0, 0.2, 90, 150},   {'0', -10.5, 1.0, -0.5, 65, 450}, {'9', -8.5, 2.5, 0.8, 100, 170},
    {'8', -9.5, 3.0, -0.3, 80, 120},  {'3', -9.0, 2.0, 0.4, 70, 600},   {'#', -10.0, 2.5, 0.0, 120, 500},
};

int fail(const std::string &message) {
  std::fprintf(stderr, "sigvox-make-sample: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int rate = 8000;
  int channels = 1;
  int subtype = SF_FORMAT_ALAW;
  const char *out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--rate" || a == "--channels" || a == "--format") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--rate")
        rate = std::atoi(v.c_str());
      else if (a == "--channels")
        channels = std::atoi(v.c_str());
      else if (v == "alaw")
        subtype = SF_FORMAT_ALAW;
      else if (v == "ulaw")
        subtype = SF_FORMAT_ULAW;
      else if (v == "pcm16")
        subtype = SF_FORMAT_PCM_16;
      else
        return fail("unknown format " + v);
    } else if (a[0] != '-' && out == nullptr) {
      out = argv[i];
    } else {
      return fail("usage: sigvox-make-sample [--rate HZ] [--channels N] [--format alaw|ulaw|pcm16] OUT.wav");
    }
  }
  if (out == nullptr) return fail("need an output file");
  if (rate <= 0) return fail("--rate: not a sample rate");
  if (channels <= 0 || channels > 8) return fail("--channels: 1 to 8");

  synth::track t;
  std::string digits;
  t.silence(700);
  for (const press &p : presses) {
    synth::dtmf_key key;
    key.level_dbm0 = p.level_dbm0;
    key.twist_db = p.twist_db;
    key.offset_percent = p.offset_percent;
    key.on_ms = p.on_ms;
    t.dtmf(p.digit, key).silence(p.pause_ms);
    digits += p.digit;
  }
  append_busy_tone(t);
  // Dial tone from the start until the end of the first key press.
  t.mix_tone(450, synth::dbm0_to_amplitude(-13), 0, static_cast<size_t>((700 + presses[0].on_ms) * 8));
  t.mix_tone(50, synth::dbm0_to_amplitude(-45));
  t.mix_noise(synth::dbm0_to_amplitude(-50) / 1.4142, 2026);
  std::vector<int16_t> pcm = sample_with_callerid(t.pcm());
  if (rate != 8000) {
    std::vector<int16_t> resampled(static_cast<size_t>(static_cast<double>(pcm.size()) * rate / 8000.0 + 1));
    size_t made = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t e = soxr_oneshot(8000, rate, 1, pcm.data(), pcm.size(), nullptr, resampled.data(),
                                        resampled.size(), &made, &io, &quality, nullptr);
    if (e != nullptr) return fail(std::string("cannot resample to ") + std::to_string(rate) + " Hz: " + e);
    resampled.resize(made);
    pcm.swap(resampled);
  }

  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE *file = sf_open(out, SFM_WRITE, &info);
  if (file == nullptr) return fail(std::string("cannot write ") + out + ": " + sf_strerror(nullptr));
  std::vector<int16_t> frames(pcm.size() * static_cast<size_t>(channels));
  for (size_t i = 0; i < pcm.size(); ++i) {
    for (int c = 0; c < channels; ++c) frames[i * channels + c] = pcm[i];
  }
  const sf_count_t written = sf_writef_short(file, frames.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(file);
  if (written != static_cast<sf_count_t>(pcm.size())) return fail(std::string("short write to ") + out);
  std::printf("%s\n", digits.c_str());
  return 0;
}

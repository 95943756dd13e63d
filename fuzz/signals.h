// Line audio for the sigvox targets, made from the fuzz input: raw samples, or the shapes that
// push a detector to its edges (full-scale squares, DC, alternating extremes, silence, noise),
// or signals that carry what the detectors look for (dual tones on the keypad frequencies,
// single tones, caller-ID FSK bits), at amplitudes and lengths the input picks.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"

namespace zqfuzz {

// Making the audio is the harness's own work, not code under test: it is left out of the
// coverage instrumentation (whose compare hooks would otherwise cost more than the detectors).
#if defined(__clang__)
#define ZQFUZZ_UNINSTRUMENTED __attribute__((no_sanitize("coverage")))
#else
#define ZQFUZZ_UNINSTRUMENTED
#endif

constexpr double kRate = 8000.0;  // samples per second

ZQFUZZ_UNINSTRUMENTED inline int16_t clip(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return int16_t(std::lround(v));
}

// Appends n samples of one shape chosen by the input.
ZQFUZZ_UNINSTRUMENTED inline void append_signal(Input& in, size_t n, std::vector<int16_t>* out) {
  static const double kKeypad[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  static const double kTones[] = {350, 440, 450, 480, 620, 1100, 1300, 2100};
  const uint8_t kind = in.byte() % 10;
  const double amplitude = double(in.u16() % 32768);
  const size_t start = out->size();
  out->resize(start + n);
  int16_t* s = out->data() + start;
  switch (kind) {
  case 0:  // the input's own bytes as samples
    for (size_t i = 0; i < n; i++) s[i] = int16_t(in.u16());
    break;
  case 1: {  // DC
    const int16_t v = int16_t(in.u16());
    for (size_t i = 0; i < n; i++) s[i] = v;
    break;
  }
  case 2:  // alternating extremes
    for (size_t i = 0; i < n; i++) s[i] = (i & 1) ? -32768 : 32767;
    break;
  case 3: {  // full-scale square of a chosen half-period
    const size_t half = 1 + in.byte() % 64;
    for (size_t i = 0; i < n; i++) s[i] = ((i / half) & 1) ? -32768 : 32767;
    break;
  }
  case 4: {  // a keypad pair, with twist and a small frequency offset
    const double f1 = kKeypad[in.byte() % 4] * (1.0 + (int8_t(in.byte()) / 2000.0));
    const double f2 = kKeypad[4 + in.byte() % 4] * (1.0 + (int8_t(in.byte()) / 2000.0));
    const double twist = 0.25 + (in.byte() % 16) / 8.0;
    for (size_t i = 0; i < n; i++) {
      const double t = double(start + i) / kRate;
      s[i] = clip(amplitude * 0.5 * (std::sin(2 * M_PI * f1 * t) + twist * std::sin(2 * M_PI * f2 * t)));
    }
    break;
  }
  case 5: {  // a call-progress tone (one or two frequencies)
    const double f1 = kTones[in.byte() % 8];
    const double f2 = kTones[in.byte() % 8];
    for (size_t i = 0; i < n; i++) {
      const double t = double(start + i) / kRate;
      s[i] = clip(amplitude * 0.5 * (std::sin(2 * M_PI * f1 * t) + std::sin(2 * M_PI * f2 * t)));
    }
    break;
  }
  case 6: {  // 1200 baud FSK, mark 1200 Hz and space 2200 Hz, bits from the input
    double phase = 0;
    uint8_t bits = in.byte();
    int left = 8;
    for (size_t i = 0; i < n; i++) {
      const size_t bit_index = (start + i) * 1200 / 8000;
      if (i == 0 || bit_index != (start + i - 1) * 1200 / 8000) {
        if (left == 0) {
          bits = in.byte();
          left = 8;
        }
        left--;
      }
      const double f = ((bits >> left) & 1) ? 1200.0 : 2200.0;
      phase += 2 * M_PI * f / kRate;
      s[i] = clip(amplitude * std::sin(phase));
    }
    break;
  }
  case 7: {  // noise
    uint32_t x = in.u32() | 1;
    for (size_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = int16_t(x);
    }
    break;
  }
  case 8:  // silence
    for (size_t i = 0; i < n; i++) s[i] = 0;
    break;
  default: {  // a tone that sweeps across the band
    double phase = 0;
    const double from = 100 + in.byte() * 15.0, to = 100 + in.byte() * 15.0;
    for (size_t i = 0; i < n; i++) {
      const double f = from + (to - from) * double(i) / double(n);
      phase += 2 * M_PI * f / kRate;
      s[i] = clip(amplitude * std::sin(phase));
    }
    break;
  }
  }
}

// A stream of segments, each of its own shape and length (1 to max_segment samples), until it
// holds total samples.
ZQFUZZ_UNINSTRUMENTED inline std::vector<int16_t> signal_stream(Input& in, size_t total, size_t max_segment) {
  std::vector<int16_t> out;
  out.reserve(total);
  while (out.size() < total) {
    size_t n = in.empty() ? total - out.size() : 1 + in.u16() % max_segment;
    if (n > total - out.size()) n = total - out.size();
    append_signal(in, n, &out);
  }
  return out;
}

}  // namespace zqfuzz

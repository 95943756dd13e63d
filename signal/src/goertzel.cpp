// Goertzel filter set-up and energy.
#include "goertzel.h"

#include <cmath>

namespace {
constexpr double two_pi_over_rate = 0.0007853981633974483; // 2π / 8000 Hz
}

void goertzel_init(goertzel_filter *f, double freq_hz) {
  goertzel_reset(f);
  // Truncation toward zero, as the detector's thresholds were tuned with.
  f->coef = static_cast<int32_t>(std::cos(freq_hz * two_pi_over_rate) * 65536.0);
}

float goertzel_energy(const goertzel_filter *f) {
  // 64-bit products for the same reason as in the step: equal to the 32-bit ones wherever those
  // do not wrap.
  const int64_t s2 = f->s2;
  const int64_t s1 = f->s1;
  const int64_t e = s2 * s2 + s1 * s1 - ((s2 * s1) >> 15) * f->coef;
  // One rounding to float, then an exact power-of-two scale.
  return std::ldexp(static_cast<float>(e), 2 * f->shift);
}

// Integer Goertzel filter with block floating point, shared by the DTMF and tone detectors.
#ifndef SIGVOX_GOERTZEL_H
#define SIGVOX_GOERTZEL_H

#include <cstdint>
#include <cstring>

struct goertzel_filter {
  int32_t s2;     // state two samples back
  int32_t s1;     // state one sample back
  int32_t shift;  // block-floating exponent: input >> shift, energy × 4^shift
  int32_t coef;   // 2·cos(2π f / 8000) in Q15
};

// Sets coef for frequency f (Hz at 8000 Hz) and clears the state.
void goertzel_init(goertzel_filter *f, double freq_hz);

inline void goertzel_reset(goertzel_filter *f) {
  f->s2 = 0;
  f->s1 = 0;
  f->shift = 0;
}

// Input shift for an exponent. A 16-bit sample shifted right by 15 or more is already down to its
// sign (0 or -1), so shifting by 31 gives the same value as any larger exponent, which a long
// enough call of steady tone can reach and which a 32-bit shift cannot take.
inline int32_t goertzel_input_shift(int32_t shift) { return shift < 31 ? shift : 31; }

// One sample. The product coef × s1 is formed in 64 bits: after a renormalisation s1 may be
// close to 65536, where a 32-bit product would wrap; below that both agree exactly.
inline void goertzel_step(goertzel_filter *f, int16_t x) {
  const int32_t v = (static_cast<int32_t>(x) >> goertzel_input_shift(f->shift)) +
                    static_cast<int32_t>((static_cast<int64_t>(f->coef) * f->s1) >> 15) - f->s2;
  f->s2 = f->s1;
  f->s1 = v;
  if (v > 32768 || v < -32768) {
    f->shift += 1;
    f->s1 >>= 1;
    f->s2 >>= 1;
  }
}

// Energy at the filter's frequency, scaled back by 4^shift.
float goertzel_energy(const goertzel_filter *f);

// The energy of the filter with coef after len steps from reset over x.
float goertzel_single(int32_t coef, const int16_t *x, int32_t len);

// goertzel_step's arithmetic on a filter held in registers, its renormalisation marked as the
// rare branch it is (a few times a block on a loud tone): for the kernels that run one integer
// filter beside other work. The states are held in 64 bits, which gives the same values (no
// state or sum of the step comes near 2^31) without a widening on the product's chain. The
// input less s2 is formed first, off the chain, so that one addition follows the product's
// shift (the compiler would otherwise add and subtract after it: a cycle more a sample).
struct goertzel_chain {
  int64_t s2 = 0, s1 = 0;
  int32_t shift = 0;
  inline void step(int64_t coef, int16_t x) {
    int64_t input = (static_cast<int32_t>(x) >> goertzel_input_shift(shift)) - s2;
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("" : "+r"(input));
#endif
    const int64_t v = ((coef * s1) >> 15) + input;
    s2 = s1;
    s1 = v;
    if (__builtin_expect(v > 32768 || v < -32768, 0)) {
      shift += 1;
      s1 >>= 1;
      s2 >>= 1;
    }
  }
  float energy(int32_t coef) const {
    const goertzel_filter f{static_cast<int32_t>(s2), static_cast<int32_t>(s1), shift, coef};
    return goertzel_energy(&f);
  }
};

// The same value without the library call: the scale by 2^(2·shift) is exact, so multiplying
// by powers of two (each one exact, an overflow going to infinity as ldexp's does) gives what
// ldexp gives. For the vector banks, which take many energies per call.
inline float goertzel_energy_inline(int32_t s2, int32_t s1, int32_t shift, int32_t coef) {
  if (shift < 0) {  // never reached by the filters, whose exponent only grows
    const goertzel_filter f{s2, s1, shift, coef};
    return goertzel_energy(&f);
  }
  const int64_t a = s2;
  const int64_t b = s1;
  const int64_t e = a * a + b * b - ((a * b) >> 15) * coef;
  float v = static_cast<float>(e);
  int32_t n = 2 * shift;
  while (n > 126 && v != 0.0f) {
    v *= 8.5070591730234616e37f;  // 2^126
    n -= 126;
  }
  if (n > 126) n = 126;  // v is 0 here
  // 2^n for 0 ≤ n ≤ 126, built from its exponent bits.
  const uint32_t bits = static_cast<uint32_t>(127 + n) << 23;
  float scale;
  static_assert(sizeof scale == sizeof bits, "32-bit float");
  std::memcpy(&scale, &bits, sizeof scale);
  return v * scale;
}

// An interval [lo, hi] that holds goertzel_energy of the filter with coef (0 to 65535) after
// len steps of goertzel_step from reset, known from the same recurrence run in floating point
// over the same samples (goertzel_float_job): its last states y1, y2 and the largest |y| of its
// run, however its sums were rounded (with or without fused multiply-adds). lo is 0 and hi
// infinite where nothing useful can be said (coef near 65535, len past 1000).
struct goertzel_energy_bounds {
  double lo;
  double hi;
};
goertzel_energy_bounds goertzel_bounds(float y1, float y2, float peak, int32_t coef, int32_t len);

// The same for eight filters at once, in floats (rounded outward), for the vector banks.
void goertzel_bounds8(const float *y1, const float *y2, const float *peak, const int32_t *coef, int32_t len, float *lo,
                      float *hi);

#endif

// Goertzel filter set-up and energy.
#include "goertzel.h"

#include <cmath>
#include <limits>

namespace {
constexpr double two_pi_over_rate = 0.0007853981633974483;  // 2π / 8000 Hz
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

float goertzel_single(int32_t coef, const int16_t *x, int32_t len) {
  goertzel_filter f{0, 0, 0, coef};
  for (int32_t t = 0; t < len; ++t) goertzel_step(&f, x[t]);
  return goertzel_energy(&f);
}

// Why the interval holds. Write a = coef / 2^15 (0 ≤ a < 2), a = 2 cos θ, and let y be the exact
// real recurrence y_t = x_t + a·y_(t−1) − y_(t−2) from 0. An error e injected into the state
// (y_t, y_(t−1)) moves on as M^m e, M = [[a, −1], [1, 0]], whose entries are
// sin((m + 1)θ) / sin θ and its neighbours: each component stays within (|e1| + |e2|) / sin θ.
//  - The floating-point run: each step's result differs from x + a·y1 − y2 of its inputs by at
//    most three roundings of quantities up to 32768 + 4·peak, so every computed state is within
//    len · 2^−22 · (32768 + 4·peak) / sin θ of y (a factor two to spare). A run two steps at a
//    time (even and odd samples as chains of their own, coefficient a² − 2 = 2 cos 2θ, input
//    x(t) + a·x(t + 1) + x(t + 2)) makes at most len / 2 + 1 steps per chain, each within six
//    roundings (multiplies and adds apart, the coefficient's own included) of quantities up to
//    131072 + 2·peak, which move on as above with 2θ for θ: within
//    (len / 2 + 1) · 2^−22 · (262144 + 4·peak) / |sin 2θ|, |sin 2θ| = a·sin θ. F is the sum of
//    both, so the interval holds whichever form ran.
//  - The integer filter: its states s1, s2 at exponent k stand for S = s · 2^k. A step makes
//    v·2^k = x + a·S1 − S2 less the truncations of x >> k and of the product, together in
//    [0, 2^(k+1)): that is 2^k less, give or take 2^k. A renormalisation loses at most 2^k from
//    each state. With P = 2^(final exponent): the give-or-take parts move on to at most
//    P · Σ |sin mθ| / sin θ over m = 1 to len, and as Σ sin² mθ = len/2 − Σ cos 2mθ / 2 is at
//    most len/2 + 1/(2 sin θ), Cauchy–Schwarz puts that sum below
//    L = √(len/2 · (len + 1/sin θ)) (about 0.72·len for a block); the 2^k parts are constant
//    while k is, and a run of them sums to 2^k · Σ sin((m + 1)θ) / sin θ over consecutive m, at
//    most 2^k / (sin θ · sin(θ/2)), below 2P / (sin θ · sin(θ/2)) over all exponents; the
//    renormalisations to below 4P / sin θ. So each scaled state is within
//    D = (L + 4 + 2 / sin(θ/2)) · P / sin θ of y. Without any renormalisation (P = 1) x >> 0 is
//    exact and only the product's truncation, in [0, 1), remains: a half less, give or take a
//    half, so D = (L / 2 + 1 / (2 sin(θ/2))) / sin θ. P itself: the last renormalisation saw
//    |v|·2^k above 32768·P / 2, while |y| ≤ peak + F and the errors then were below
//    (len + 1)·P / sin θ, so P < (peak + F) / (16384 − (len + 1) / sin θ), and since P is a
//    power of two, P is at most the largest power of two not above that bound.
//  - The energy: with δ = D + F, √ of Q(u, v) = u² + v² − a·u·v is a norm (a < 2), and
//    Q(δ1, δ2) ≤ (|δ1| + |δ2|)², so √Q(S1, S2) is within 2δ of √Q(y1, y2). The filter's integer
//    energy is Q(S1, S2) plus the truncation of the cross product (below coef·P²), rounded once
//    to float (2^−24 relative); the scale by 4^k is exact.
namespace {

// The largest power of two not above v (v ≥ 1, finite).
template <typename Real>
Real floor_power_of_two(Real v) {
  int e = 0;
  (void)std::frexp(v, &e);  // v = m · 2^e, 0.5 ≤ m < 1
  return std::ldexp(Real{1}, e - 1);
}

}  // namespace

goertzel_energy_bounds goertzel_bounds(float y1, float y2, float peak, int32_t coef, int32_t len) {
  constexpr double unknown_hi = std::numeric_limits<double>::infinity();
  const double a = coef / 32768.0;
  const double sin_theta = std::sqrt(1.0 - a * a / 4.0) * (1.0 - 1e-9);
  const double n = len;
  const double F = n * 0x1p-22 * (32768.0 + 4.0 * static_cast<double>(peak)) / sin_theta +
                   (n / 2.0 + 1.0) * 0x1p-22 * (262144.0 + 4.0 * static_cast<double>(peak)) / (sin_theta * a);
  const double room = 16384.0 - 2.0 * (n + 1.0) / sin_theta;  // twice the term, to spare
  if (!(room > 1024.0) || !(F < 1e12) || !(a > 1e-3)) return {0.0, unknown_hi};
  const double sin_half = std::sqrt(std::fmax(0.0, (1.0 - a / 2.0) / 2.0)) * (1.0 - 1e-9);
  if (!(sin_half > 1e-3)) return {0.0, unknown_hi};
  const double P = floor_power_of_two(std::fmax(1.0, (static_cast<double>(peak) + F) / room));
  const double L = std::sqrt(n / 2.0 * (n + 1.0 / sin_theta)) * (1.0 + 1e-9);
  const double steps = P == 1.0 ? L / 2.0 + 0.5 / sin_half : L + 4.0 + 2.0 / sin_half;
  const double delta = steps * P / sin_theta + F;
  const double u = y1, v = y2;
  const double q = u * u + v * v - a * u * v;
  const double r = std::sqrt(std::fmax(q, 0.0));
  // A little beyond the double roundings of q and its root.
  const double r_lo = r * (1.0 - 0x1p-40) - 2.0 * delta - 1e-3;
  const double r_hi = r * (1.0 + 0x1p-40) + 2.0 * delta + 1e-3;
  const double lo = r_lo > 0.0 ? r_lo * r_lo * (1.0 - 0x1p-22) : 0.0;
  const double hi = (r_hi * r_hi + 65536.0 * P * P) * (1.0 + 0x1p-22);
  return {lo, hi};
}

// The steps of goertzel_bounds in floats, lane by lane without branches so that the compiler
// runs the lanes side by side. Every quantity is positive where it is rounded, so a factor of
// 1 + 2^−18 on the errors (2^−20 on the energies) covers the few roundings of each outward.
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

// Four lanes at a time in SSE registers (what every processor of the library has). The
// reciprocals come from the processor's estimates (within 1.5 × 2^−12 of the true values),
// raised by 2^−9 to lie above them: a little looser, and no division on the way to the bounds.
void goertzel_bounds8(const float *y1, const float *y2, const float *peak, const int32_t *coef, int32_t len, float *lo,
                      float *hi) {
  const __m128 n = _mm_set1_ps(static_cast<float>(len));
  const __m128 n1 = _mm_set1_ps(static_cast<float>(len) + 1.0f);
  const __m128 up18 = _mm_set1_ps(1.0f + 0x1p-18f);
  const __m128 up20 = _mm_set1_ps(1.0f + 0x1p-20f);
  const __m128 down20 = _mm_set1_ps(1.0f - 0x1p-20f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 up9 = _mm_set1_ps(1.0f + 0x1p-9f);
  for (int k = 0; k < 8; k += 4) {
    const __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(coef + k))),
                                _mm_set1_ps(1.0f / 32768.0f));
    const __m128 sin2 = _mm_sub_ps(one, _mm_mul_ps(_mm_mul_ps(a, a), _mm_set1_ps(0.25f)));
    const __m128 inv_sin =
        _mm_mul_ps(_mm_rsqrt_ps(_mm_mul_ps(_mm_max_ps(sin2, _mm_set1_ps(1e-30f)), _mm_set1_ps(1.0f - 0x1p-18f))), up9);
    const __m128 pk = _mm_loadu_ps(peak + k);
    const __m128 inv_sin2 = _mm_mul_ps(_mm_mul_ps(inv_sin, _mm_rcp_ps(_mm_max_ps(a, _mm_set1_ps(1e-3f)))), up9);
    const __m128 F = _mm_mul_ps(
        _mm_add_ps(
            _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(n, _mm_set1_ps(0x1p-22f)),
                                  _mm_add_ps(_mm_set1_ps(32768.0f), _mm_mul_ps(_mm_set1_ps(4.0f), pk))),
                       inv_sin),
            _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(n, _mm_set1_ps(0.5f)), one), _mm_set1_ps(0x1p-22f)),
                       _mm_mul_ps(_mm_add_ps(_mm_set1_ps(262144.0f), _mm_mul_ps(_mm_set1_ps(4.0f), pk)), inv_sin2))),
        up18);
    const __m128 room = _mm_sub_ps(_mm_set1_ps(16384.0f), _mm_mul_ps(_mm_mul_ps(_mm_add_ps(n1, n1), inv_sin), up18));
    // Down to a power of two: the exponent's bits alone (P ≥ 1 is a normal number).
    const __m128 P =
        _mm_and_ps(_mm_max_ps(one, _mm_mul_ps(_mm_mul_ps(_mm_add_ps(pk, F), _mm_rcp_ps(_mm_max_ps(room, one))), up9)),
                   _mm_castsi128_ps(_mm_set1_epi32(0x7F800000)));
    // 1 / sin(θ/2) from below-rounded sin(θ/2) = √((1 − a/2) / 2).
    const __m128 half2 = _mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(a, _mm_set1_ps(0.5f))), _mm_set1_ps(0.5f));
    const __m128 inv_half =
        _mm_mul_ps(_mm_rsqrt_ps(_mm_mul_ps(_mm_max_ps(half2, _mm_set1_ps(1e-30f)), _mm_set1_ps(1.0f - 0x1p-18f))), up9);
    const __m128 L =
        _mm_mul_ps(_mm_sqrt_ps(_mm_mul_ps(_mm_mul_ps(n, _mm_set1_ps(0.5f)), _mm_add_ps(n, inv_sin))), up18);
    const __m128 unscaled = _mm_cmpeq_ps(P, one);  // never renormalised
    const __m128 steps = _mm_or_ps(
        _mm_and_ps(unscaled, _mm_mul_ps(_mm_add_ps(L, inv_half), _mm_set1_ps(0.5f))),
        _mm_andnot_ps(unscaled, _mm_add_ps(_mm_add_ps(L, _mm_set1_ps(4.0f)), _mm_add_ps(inv_half, inv_half))));
    const __m128 delta2 = _mm_add_ps(
        _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.0f), _mm_add_ps(_mm_mul_ps(_mm_mul_ps(steps, P), inv_sin), F)), up18),
        _mm_set1_ps(1e-3f));
    const __m128 u = _mm_loadu_ps(y1 + k), v = _mm_loadu_ps(y2 + k);
    const __m128 sum = _mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v));
    const __m128 q = _mm_sub_ps(sum, _mm_mul_ps(_mm_mul_ps(a, u), v));
    const __m128 err = _mm_mul_ps(sum, _mm_set1_ps(0x1p-20f));
    const __m128 r_hi = _mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(q, err)), up20), delta2);
    const __m128 r_lo = _mm_sub_ps(_mm_mul_ps(_mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(q, err), zero)), down20), delta2);
    const __m128 usable =
        _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(room, _mm_set1_ps(1024.0f)), _mm_cmplt_ps(F, _mm_set1_ps(1e12f))),
                   _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(sin2, zero), _mm_cmpgt_ps(a, _mm_set1_ps(1e-3f))),
                              _mm_cmpgt_ps(half2, _mm_set1_ps(1e-6f))));
    const __m128 l =
        _mm_and_ps(_mm_and_ps(usable, _mm_cmpgt_ps(r_lo, zero)), _mm_mul_ps(_mm_mul_ps(r_lo, r_lo), down20));
    const __m128 h =
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(r_hi, r_hi), _mm_mul_ps(_mm_set1_ps(65536.0f), _mm_mul_ps(P, P))), up20);
    _mm_storeu_ps(lo + k, l);
    _mm_storeu_ps(hi + k, _mm_or_ps(_mm_and_ps(usable, h), _mm_andnot_ps(usable, _mm_set1_ps(INFINITY))));
  }
}

#else

namespace {
inline float larger(float a, float b) { return a > b ? a : b; }  // no NaN here; std::fmax is a call
}  // namespace

void goertzel_bounds8(const float *y1, const float *y2, const float *peak, const int32_t *coef, int32_t len, float *lo,
                      float *hi) {
  const float n = static_cast<float>(len);
  for (int k = 0; k < 8; ++k) {
    const float a = static_cast<float>(coef[k]) * (1.0f / 32768.0f);
    const float sin2 = 1.0f - a * a * 0.25f;
    const float inv_sin = (1.0f + 0x1p-18f) / std::sqrt(larger(sin2, 1e-30f) * (1.0f - 0x1p-18f));
    const float inv_sin2 = inv_sin / larger(a, 1e-3f);
    const float F = (n * 0x1p-22f * (32768.0f + 4.0f * peak[k]) * inv_sin +
                     (n * 0.5f + 1.0f) * 0x1p-22f * (262144.0f + 4.0f * peak[k]) * inv_sin2) *
                    (1.0f + 0x1p-18f);
    const float room = 16384.0f - 2.0f * (n + 1.0f) * inv_sin * (1.0f + 0x1p-18f);
    const float P = floor_power_of_two(larger(1.0f, (peak[k] + F) / larger(room, 1.0f) * (1.0f + 0x1p-18f)));
    const float half2 = (1.0f - a * 0.5f) * 0.5f;
    const float inv_half = (1.0f + 0x1p-18f) / std::sqrt(larger(half2, 1e-30f) * (1.0f - 0x1p-18f));
    const float L = std::sqrt(0.5f * n * (n + inv_sin)) * (1.0f + 0x1p-18f);
    const float steps = P == 1.0f ? 0.5f * (L + inv_half) : L + 4.0f + 2.0f * inv_half;  // 1: never renormalised
    const float delta2 = 2.0f * (steps * P * inv_sin + F) * (1.0f + 0x1p-18f) + 1e-3f;
    const float u = y1[k], v = y2[k];
    const float sum = u * u + v * v;
    const float q = sum - a * u * v;
    const float err = sum * 0x1p-20f;
    const float r_hi = std::sqrt(q + err) * (1.0f + 0x1p-20f) + delta2;
    const float r_lo = std::sqrt(larger(q - err, 0.0f)) * (1.0f - 0x1p-20f) - delta2;
    const bool usable = room > 1024.0f && F < 1e12f && sin2 > 0.0f && a > 1e-3f && half2 > 1e-6f;
    lo[k] = usable && r_lo > 0.0f ? r_lo * r_lo * (1.0f - 0x1p-20f) : 0.0f;
    hi[k] = usable ? (r_hi * r_hi + 65536.0f * P * P) * (1.0f + 0x1p-20f) : INFINITY;
  }
}

#endif

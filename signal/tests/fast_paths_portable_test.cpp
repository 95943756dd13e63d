// The detectors' fast forms against their plain reference forms, on every instruction-set path
// this build and processor have: the vector kernels against the scalar kernels value for
// value, and whole DTMF and caller-ID channels call by call over long signals of many kinds,
// state and output compared byte for byte after every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "callerid_receiver.h"
#include "channel_context.h"
#include "dsp_kernels.h"
#include "dtmf_detector.h"
#include "fsk.h"
#include "synth.h"
#include "tone_detector.h"
#ifndef _WIN32
#include "test_support.h"
namespace fs = std::filesystem;
#endif

namespace {

// How much of the test signals the detectors hear, so that the comparisons do exercise the
// validations and the framer. Release 2.6.0.0 (the same tests built against it, in
// release_2600/) hears fewer digits and caller-ID messages and has no log.
#ifdef SIGVOX_RELEASE_2600
constexpr size_t least_digits = 40;
constexpr size_t least_callerid_messages = 4;
#else
constexpr size_t least_digits = 50;
constexpr size_t least_callerid_messages = 6;
#endif

// The paths to hold against the reference (the reference itself included, which checks the
// detectors' own shortcuts with the plain kernels).
std::vector<dsp_path> paths() {
  std::vector<dsp_path> out;
  for (int p = 0; p < dsp_path_count; ++p) {
    if (dsp_table(static_cast<dsp_path>(p)) != nullptr) out.push_back(static_cast<dsp_path>(p));
  }
  return out;
}

const char *name_of(dsp_path p) { return dsp_table(p)->name; }

// Restores the path chosen at start when a test ends.
class FastPaths : public ::testing::Test {
 protected:
  void TearDown() override { dsp_use(initial_); }
  dsp_path initial_ = dsp_active().path;
};

// Uniform 16-bit values from a fixed seed.
struct random16 {
  uint32_t state;
  explicit random16(uint32_t seed) : state(seed) {}
  int16_t next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<int16_t>(state >> 16);
  }
};

std::vector<int16_t> square(double hz, int16_t high, int16_t low, size_t n) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::fmod(i * hz / 8000.0, 1.0) < 0.5 ? high : low;
  return x;
}

std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const std::vector<int16_t> &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- kernels -----------------------------------------------------------------------------

// Inputs that push the Goertzel states hard: full-scale squares and DC (renormalisation every
// few samples, exponents past 31 on long runs), tones, random data, near silence.
std::vector<std::vector<int16_t>> hard_inputs() {
  std::vector<std::vector<int16_t>> out;
  out.push_back(square(770, 32767, -32768, 700));
  out.push_back(square(1633, -32768, -32768, 700));
  out.push_back(std::vector<int16_t>(700, 32767));
  out.push_back(std::vector<int16_t>(700, -32768));
  synth::track t;
  t.tone_pair(852, 12000, 1477, 9000, 100).mix_noise(500, 3);
  out.push_back(t.pcm());
  random16 r(7);
  std::vector<int16_t> noise(700);
  for (int16_t &v : noise) v = r.next();
  out.push_back(noise);
  std::vector<int16_t> faint(700);
  for (int16_t &v : faint) v = static_cast<int16_t>(r.next() % 23);
  out.push_back(faint);
  return out;
}

TEST_F(FastPaths, GoertzelBanksMatchTheScalarFilters) {
  // The DTMF and tone coefficients, and some from the rest of the range.
  const double hz[] = {697,  770,  852,  941,  1209, 1336, 1477, 1633, 450, 733, 811, 897,  991,  1041, 1081, 1121,
                       1161, 1253, 1293, 1386, 1428, 1530, 1580, 350,  400, 1,   100, 1990, 1000, 2000, 1500, 300};
  int32_t coef[32];
  for (int i = 0; i < 32; ++i) {
    goertzel_filter f{};
    goertzel_init(&f, hz[i]);
    coef[i] = f.coef;
  }
  coef[31] = 0;  // an unused lane
  std::string names;
  for (dsp_path p : paths()) names += std::string(" ") + name_of(p);
  std::printf("[ paths    ]%s (in use: %s)\n", names.c_str(), dsp_active().name);
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (const std::vector<int16_t> &x : hard_inputs()) {
      for (int32_t len : {1, 2, 7, 34, 101, 102, 103, 333, 700}) {
        for (int jobs = 1; jobs <= goertzel_bank_max_jobs; ++jobs) {
          goertzel_bank_job fast[goertzel_bank_max_jobs], ref[goertzel_bank_max_jobs];
          for (int j = 0; j < jobs; ++j) {
            fast[j].samples = x.data() + (j * 17) % (x.size() - len + 1);
            for (int i = 0; i < goertzel_bank_width; ++i) fast[j].coef[i] = coef[(8 * j + i) % 32];
            ref[j] = fast[j];
          }
          k.goertzel_bank(fast, jobs, len);
          goertzel_bank_reference(ref, jobs, len);
          for (int j = 0; j < jobs; ++j) {
            ASSERT_EQ(0, std::memcmp(fast[j].energy, ref[j].energy, sizeof fast[j].energy))
                << name_of(p) << " len " << len << " jobs " << jobs << " job " << j;
          }
        }
      }
    }
  }
}

// The floating-point banks' intervals hold the integer filters' energies on every path, for
// both forms of the bounds, and say something useful about a plain tone.
TEST_F(FastPaths, FloatBanksBoundTheIntegerEnergies) {
  const double hz[] = {697,  770,  852,  941,  1209, 1336, 1477, 1633, 450, 733, 811, 897,  991,  1041, 1081, 1121,
                       1161, 1253, 1293, 1386, 1428, 1530, 1580, 350,  400, 1,   100, 1990, 1000, 2000, 1500, 0};
  int32_t coef[32];
  for (int i = 0; i < 32; ++i) {
    goertzel_filter f{};
    goertzel_init(&f, hz[i]);
    coef[i] = hz[i] == 0 ? 0 : f.coef;
  }
  std::vector<std::vector<int16_t>> inputs = hard_inputs();
  // Where the truncations weigh most against the signal (tiny constants and alternations), and
  // full-scale and faint tones on the filters' own frequencies.
  inputs.push_back(std::vector<int16_t>(700, 1));
  inputs.push_back(std::vector<int16_t>(700, -1));
  inputs.push_back(square(4000, 1, -1, 700));
  for (double f : {697.0, 941.0, 1633.0, 450.0, 1081.0}) {
    for (double amplitude : {32767.0, 3.0}) {
      std::vector<int16_t> x(700);
      for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(6.283185307179586 * f * i / 8000.0)));
      inputs.push_back(x);
    }
  }
  synth::track tone;
  tone.tone_pair(770, 9000, 1336, 7000, 100);
  inputs.push_back(tone.pcm());
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (const std::vector<int16_t> &x : inputs) {
      for (int32_t len : {0, 1, 2, 34, 101, 102, 128}) {
        for (int jobs = 1; jobs <= goertzel_float_max_jobs; ++jobs) {
          goertzel_float_job fl[goertzel_float_max_jobs];
          goertzel_bank_job exact[goertzel_float_max_jobs];
          for (int j = 0; j < jobs; ++j) {
            fl[j].samples = exact[j].samples = x.data() + (j * 29) % (x.size() - len + 1);
            for (int i = 0; i < goertzel_bank_width; ++i) fl[j].coef[i] = exact[j].coef[i] = coef[(8 * j + i) % 32];
          }
          k.goertzel_float(fl, jobs, len);
          goertzel_bank_reference(exact, jobs, len);
          for (int j = 0; j < jobs; ++j) {
            float lo[8], hi[8];
            k.goertzel_bounds(fl[j].y1, fl[j].y2, fl[j].peak, fl[j].coef, len, lo, hi);
            for (int i = 0; i < goertzel_bank_width; ++i) {
              const double e = exact[j].energy[i];
              const goertzel_energy_bounds b =
                  goertzel_bounds(fl[j].y1[i], fl[j].y2[i], fl[j].peak[i], fl[j].coef[i], len);
              ASSERT_TRUE(b.lo <= e && e <= b.hi && lo[i] <= e && e <= hi[i])
                  << name_of(p) << " len " << len << " job " << j << " lane " << i << ": " << e << " in [" << b.lo
                  << ", " << b.hi << "] and [" << lo[i] << ", " << hi[i] << "]";
            }
          }
        }
      }
    }
    // The tone's own filters are held to within a factor of two.
    goertzel_float_job fl;
    fl.samples = inputs.back().data();
    for (int i = 0; i < 8; ++i) fl.coef[i] = coef[i];
    k.goertzel_float(&fl, 1, dtmf_block_len);
    float lo[8], hi[8];
    k.goertzel_bounds(fl.y1, fl.y2, fl.peak, fl.coef, dtmf_block_len, lo, hi);
    for (int i : {1, 5}) EXPECT_LT(hi[i], 2.0f * lo[i]) << name_of(p) << " lane " << i;
  }
}

// An integer job with floating-point jobs beside it gives each what it gives alone.
TEST_F(FastPaths, MixedBanksGiveWhatEachGivesAlone) {
  const double hz[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633, 450, 733, 811, 897, 991, 1041, 1081, 1121};
  int32_t coef[16];
  for (int i = 0; i < 16; ++i) {
    goertzel_filter f{};
    goertzel_init(&f, hz[i]);
    coef[i] = f.coef;
  }
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (const std::vector<int16_t> &x : hard_inputs()) {
      for (int32_t len : {1, 3, 34, 102, 128}) {
        for (int floats = 0; floats <= goertzel_mixed_max_float; ++floats) {
          goertzel_bank_job bank, alone;
          bank.samples = alone.samples = x.data() + 5;
          for (int i = 0; i < 8; ++i) bank.coef[i] = alone.coef[i] = coef[i];
          bank.square_sum_wanted = alone.square_sum_wanted = true;
          goertzel_float_job fl[goertzel_mixed_max_float];
          goertzel_bank_job exact[goertzel_mixed_max_float];
          for (int j = 0; j < floats; ++j) {
            fl[j].samples = exact[j].samples = bank.samples;
            for (int i = 0; i < 8; ++i) fl[j].coef[i] = exact[j].coef[i] = coef[8 * j + i];
          }
          k.goertzel_mixed(&bank, fl, floats, len);
          goertzel_bank_reference(&alone, 1, len);
          ASSERT_EQ(0, std::memcmp(bank.energy, alone.energy, sizeof bank.energy)) << name_of(p) << " len " << len;
          ASSERT_EQ(bank.square_sum, alone.square_sum) << name_of(p) << " len " << len;
          if (floats > 0) goertzel_bank_reference(exact, floats, len);
          for (int j = 0; j < floats; ++j) {
            float lo[8], hi[8];
            k.goertzel_bounds(fl[j].y1, fl[j].y2, fl[j].peak, fl[j].coef, len, lo, hi);
            for (int i = 0; i < 8; ++i) {
              ASSERT_TRUE(lo[i] <= exact[j].energy[i] && exact[j].energy[i] <= hi[i])
                  << name_of(p) << " len " << len << " float job " << j << " lane " << i;
            }
          }
        }
      }
    }
  }
}

// One integer filter beside floating-point jobs (on samples of its own) gives the scalar
// filter's energy bit for bit, whatever runs beside it, and the jobs' intervals still hold.
TEST_F(FastPaths, IntegerFiltersBesideFloatJobsGiveWhatEachGivesAlone) {
  const double hz[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633, 450, 733, 811, 897, 991, 1041, 1081, 1121};
  int32_t coef[32];
  for (int i = 0; i < 32; ++i) {
    goertzel_filter f{};
    goertzel_init(&f, hz[i % 16] + 7 * (i / 16));
    coef[i] = f.coef;
  }
  const int32_t single_coefs[] = {coef[7], coef[0], 65535, 0, 40000};
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (const std::vector<int16_t> &x : hard_inputs()) {
      for (int32_t len : {1, 3, 34, 102, 128}) {
        for (int count = 0; count <= goertzel_float_max_jobs; ++count) {
          for (int32_t c : single_coefs) {
            for (bool second : {false, true}) {
              goertzel_float_job fl[goertzel_float_max_jobs];
              goertzel_bank_job exact[goertzel_float_max_jobs];
              for (int j = 0; j < count; ++j) {
                fl[j].samples = exact[j].samples = x.data() + 5 + j;
                for (int i = 0; i < 8; ++i) fl[j].coef[i] = exact[j].coef[i] = coef[8 * j + i];
              }
              goertzel_single_job one{x.data() + 11, c, -1.0f};
              one.second = second;
              one.coef2 = coef[c % 16];
              one.energy2 = -1.0f;
              k.goertzel_float_single(fl, count, &one, len);
              const float alone = goertzel_single(c, x.data() + 11, len);
              ASSERT_EQ(0, std::memcmp(&one.energy, &alone, sizeof alone))
                  << name_of(p) << " len " << len << " jobs " << count << " coef " << c;
              const float alone2 = second ? goertzel_single(one.coef2, x.data() + 11, len) : -1.0f;
              ASSERT_EQ(0, std::memcmp(&one.energy2, &alone2, sizeof alone2))
                  << name_of(p) << " len " << len << " jobs " << count << " second coef " << one.coef2;
              if (count > 0) goertzel_bank_reference(exact, count, len);
              for (int j = 0; j < count; ++j) {
                float lo[8], hi[8];
                k.goertzel_bounds(fl[j].y1, fl[j].y2, fl[j].peak, fl[j].coef, len, lo, hi);
                for (int i = 0; i < 8; ++i) {
                  ASSERT_TRUE(lo[i] <= exact[j].energy[i] && exact[j].energy[i] <= hi[i])
                      << name_of(p) << " len " << len << " float job " << j << " lane " << i;
                }
              }
            }
          }
        }
      }
    }
  }
}

// With intervals of one point, the verdicts on bounds are the decision's own; on wider ones
// they never contradict any energies inside.
TEST_F(FastPaths, VerdictsOnBoundsAgreeWithTheTests) {
  random16 r(17);
  auto energy = [&r]() {
    // Around the presence threshold and the ratios, now and then far off.
    const double scale = std::pow(10.0, 6.0 + 3.0 * (static_cast<uint16_t>(r.next()) / 65536.0));
    return static_cast<float>(scale * (1.0 + static_cast<uint16_t>(r.next()) / 65536.0));
  };
  int decided = 0;
  for (int n = 0; n < 200000; ++n) {
    float R[4], C[4];
    for (int i = 0; i < 4; ++i) {
      R[i] = energy();
      C[i] = energy();
    }
    if (n % 3 == 0) C[n % 4] *= 40.0f;  // a clear column, so that pairs pass too
    if (n % 5 == 0) R[n % 4] *= 40.0f;
    const float e450 = energy();
    const int32_t status = dtmf_pair_tests(R, C);
    const bool holds = dtmf_dial_tone_holds(R, C, e450);
    const double widen = n % 2 == 0 ? 0.0 : 0.05;
    dtmf_group_bounds BR, BC;
    for (int i = 0; i < 4; ++i) {
      BR.lo[i] = R[i] * (1.0 - widen);
      BR.hi[i] = R[i] * (1.0 + widen);
      BC.lo[i] = C[i] * (1.0 - widen);
      BC.hi[i] = C[i] * (1.0 + widen);
    }
    const dtmf_verdict present = dtmf_presence_on_bounds(BR, BC);
    const bool no_pair = dtmf_no_pair_on_bounds(BR, BC);
    const dtmf_verdict dial = dtmf_dial_tone_on_bounds(BR, BC, e450 * (1.0 - widen), e450 * (1.0 + widen));
    ASSERT_NE(present, status > 0 ? dtmf_verdict::no : dtmf_verdict::yes) << n;
    ASSERT_FALSE(no_pair && status >= 4) << n;
    ASSERT_NE(dial, holds ? dtmf_verdict::no : dtmf_verdict::yes) << n;
    if (widen == 0.0) {
      ASSERT_NE(present, dtmf_verdict::unknown) << n;
      ASSERT_EQ(no_pair, status < 4) << n;
    }
    decided += dial != dtmf_verdict::unknown && status > 0;
  }
  EXPECT_GT(decided, 1000);  // the dial-tone verdict is reached on pairs too
}

// ---- faint blocks ------------------------------------------------------------------------
#ifndef SIGVOX_RELEASE_2600  // which has no such shortcut (its validation reads every energy)

// The largest eigenvalue of a small symmetric matrix, by cyclic Jacobi rotations.
double largest_eigenvalue(std::vector<std::vector<double>> a) {
  const size_t n = a.size();
  for (int sweep = 0; sweep < 60; ++sweep) {
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double th = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t = (th >= 0 ? 1.0 : -1.0) / (std::fabs(th) + std::sqrt(th * th + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double kp = a[k][p], kq = a[k][q];
          a[k][p] = c * kp - sn * kq;
          a[k][q] = sn * kp + c * kq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double pk = a[p][k], qk = a[q][k];
          a[p][k] = c * pk - sn * qk;
          a[q][k] = sn * pk + c * qk;
        }
      }
    }
  }
  double best = a[0][0];
  for (size_t i = 1; i < n; ++i) best = std::max(best, a[i][i]);
  return best;
}

// The cosine and sine of a filter's angle over the first len samples, and how far the integer
// filter strays from the exact resonator while it is not renormalised.
struct filter_basis {
  int32_t coef;
  double theta;
  std::vector<std::vector<double>> v;  // cosine, sine
  filter_basis(int32_t c, int len) : coef(c), theta(std::acos(c / 65536.0)), v(2, std::vector<double>(len)) {
    for (int n = 0; n < len; ++n) {
      v[0][n] = std::cos(theta * n);
      v[1][n] = std::sin(theta * n);
    }
  }
  double drift() const {
    const double len = static_cast<double>(v[0].size());
    const double L = std::sqrt(len / 2.0 * (len + 1.0 / std::sin(theta)));
    return (L / 2.0 + 0.5 / std::sin(theta / 2.0)) / std::sin(theta);
  }
};

double gram_largest(const std::vector<const std::vector<double> *> &vectors) {
  std::vector<std::vector<double>> g(vectors.size(), std::vector<double>(vectors.size()));
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (size_t j = 0; j < vectors.size(); ++j) {
      double d = 0.0;
      for (size_t n = 0; n < vectors[i]->size(); ++n) d += (*vectors[i])[n] * (*vectors[j])[n];
      g[i][j] = d;
    }
  }
  return largest_eigenvalue(g);
}

// The block energies below which a block counts as faint, recomputed from the filters: a row's
// and a column's energies together are at most the Gram matrix's largest eigenvalue times the
// block energy, and the integer filters stray from that within their drift.
TEST(FaintBlocks, LimitsFollowFromTheFilters) {
  channel_context *ctx = channel_context_new();
  ASSERT_NE(ctx, nullptr);
  std::vector<filter_basis> rows, cols;
  for (int i = 0; i < 4; ++i) {
    rows.emplace_back(ctx->dtmf.rows[i].coef, dtmf_block_len);
    cols.emplace_back(ctx->dtmf.cols[i].coef, dtmf_block_len);
  }
  channel_context_free(ctx);
  const double threshold = dtmf_presence_threshold();
  const double up = 1.0 + 0x1p-24;  // the energy's rounding to float
  double pair_limit = INFINITY, tone_limit = INFINITY;
  for (const filter_basis &r : rows) {
    for (const filter_basis &c : cols) {
      const double lambda = gram_largest({&r.v[0], &r.v[1], &c.v[0], &c.v[1]});
      const double root = std::sqrt(2.0 * threshold / up - 2.0 * 65536.0) - 2.0 * std::hypot(r.drift(), c.drift());
      pair_limit = std::min(pair_limit, root * root / lambda);
    }
  }
  std::vector<filter_basis> all = rows;
  all.insert(all.end(), cols.begin(), cols.end());
  for (const filter_basis &f : all) {
    const double root = std::sqrt(threshold / up - 65536.0) - 2.0 * f.drift();
    tone_limit = std::min(tone_limit, root * root / gram_largest({&f.v[0], &f.v[1]}));
    // Never renormalised at the larger limit: over every first t samples the state stays
    // inside ±32768.
    for (int t = 2; t <= dtmf_block_len; ++t) {
      const filter_basis head(f.coef, t);
      const double peak = std::sqrt(gram_largest({&head.v[0], &head.v[1]}) * static_cast<double>(dtmf_faint_no_pair)) /
                              std::sin(f.theta) +
                          f.drift();
      ASSERT_LT(peak, 32768.0) << t;
    }
  }
  EXPECT_LE(static_cast<double>(dtmf_faint_no_pair), pair_limit);
  EXPECT_LE(static_cast<double>(dtmf_faint_no_tone), tone_limit);
  EXPECT_GT(static_cast<double>(dtmf_faint_no_pair), 0.95 * pair_limit);  // not needlessly low
  EXPECT_GT(static_cast<double>(dtmf_faint_no_tone), 0.95 * tone_limit);
}

// The block a faint limit fears most, the Gram matrix's leading direction for a row and a
// column, at that limit: the integer filters keep the pair below the threshold, but not by much.
TEST(FaintBlocks, TheLoudestFaintPairStaysBelowTheThreshold) {
  channel_context *ctx = channel_context_new();
  ASSERT_NE(ctx, nullptr);
  const double threshold = dtmf_presence_threshold();
  double closest = 0.0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int32_t rc = ctx->dtmf.rows[i].coef, cc = ctx->dtmf.cols[j].coef;
      const filter_basis r(rc, dtmf_block_len), c(cc, dtmf_block_len);
      const std::vector<const std::vector<double> *> v = {&r.v[0], &r.v[1], &c.v[0], &c.v[1]};
      // Power iteration on the Gram matrix for its leading eigenvector u; the block is Σ u_k v_k.
      std::vector<double> u(4, 1.0), x(dtmf_block_len);
      for (int it = 0; it < 200; ++it) {
        for (double &e : x) e = 0.0;
        for (int k = 0; k < 4; ++k) {
          for (int n = 0; n < dtmf_block_len; ++n) x[n] += u[k] * (*v[k])[n];
        }
        double norm = 0.0;
        for (int k = 0; k < 4; ++k) {
          u[k] = 0.0;
          for (int n = 0; n < dtmf_block_len; ++n) u[k] += (*v[k])[n] * x[n];
          norm += u[k] * u[k];
        }
        for (double &e : u) e /= std::sqrt(norm);
      }
      double sum = 0.0;
      for (double e : x) sum += e * e;
      for (double scale = std::sqrt(dtmf_faint_no_pair / sum);; scale *= 0.9999) {
        std::vector<int16_t> block(dtmf_block_len);
        int64_t energy = 0;
        for (int n = 0; n < dtmf_block_len; ++n) {
          block[n] = static_cast<int16_t>(std::lround(scale * x[n]));
          energy += static_cast<int64_t>(block[n]) * block[n];
        }
        if (energy > dtmf_faint_no_pair) continue;
        const double both = static_cast<double>(goertzel_single(rc, block.data(), dtmf_block_len)) +
                            goertzel_single(cc, block.data(), dtmf_block_len);
        EXPECT_LT(both, 2.0 * threshold) << i << " " << j;
        closest = std::max(closest, both);
        break;
      }
    }
  }
  channel_context_free(ctx);
  EXPECT_GT(closest, 0.85 * 2.0 * threshold);
}
#endif

TEST_F(FastPaths, InlineEnergyMatchesTheLibraryScale) {
  random16 r(13);
  for (int i = 0; i < 200000; ++i) {
    const int32_t s2 = static_cast<int32_t>(r.next()) * (i % 3 == 0 ? 4 : 1) + r.next() % 7;
    const int32_t s1 = static_cast<int32_t>(r.next()) * (i % 5 == 0 ? 3 : 1);
    const int32_t shift = i % 11 == 0 ? (r.next() & 0x3FF) : (r.next() & 31);
    const int32_t coef = static_cast<uint16_t>(r.next());
    const goertzel_filter f{s2, s1, shift, coef};
    const float want = goertzel_energy(&f);
    const float got = goertzel_energy_inline(s2, s1, shift, coef);
    ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want)) << s2 << " " << s1 << " " << shift << " " << coef;
  }
}

// The largest |x| of every length, with the extremes (−32768 among them) at every place.
TEST_F(FastPaths, PeaksMatchTheScalarPeak) {
  random16 r(11);
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (int32_t n = 0; n <= 40; ++n) {
      for (int32_t at = 0; at < n; ++at) {
        for (int16_t extreme : {int16_t{-32768}, int16_t{32767}, int16_t{-21}, int16_t{21}}) {
          std::vector<int16_t> x(n);
          for (int16_t &v : x) v = static_cast<int16_t>(r.next() % 20);
          x[at] = extreme;
          ASSERT_EQ(peak_i16_reference(x.data(), n), k.peak_i16(x.data(), n))
              << name_of(p) << " n " << n << " at " << at;
        }
      }
    }
    for (int32_t n : {101, 102, 103, 512}) {
      std::vector<int16_t> x(n);
      for (int16_t &v : x) v = r.next();
      ASSERT_EQ(peak_i16_reference(x.data(), n), k.peak_i16(x.data(), n)) << name_of(p) << " n " << n;
    }
  }
}

TEST_F(FastPaths, SquareSumsMatchTheScalarSum) {
  random16 r(13);
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    // Full scale everywhere (pairs of 2^30, whose sum is 2^31), then random data; every length
    // to past two vectors, and a long run.
    for (int16_t fill : {int16_t{-32768}, int16_t{32767}, int16_t{0}}) {
      for (int32_t n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 102, 4096}) {
        const std::vector<int16_t> x(n, fill);
        ASSERT_EQ(square_sum_i16_reference(x.data(), n), k.square_sum_i16(x.data(), n)) << name_of(p) << " n " << n;
      }
    }
    for (int32_t n = 0; n <= 40; ++n) {
      std::vector<int16_t> x(n);
      for (int16_t &v : x) v = r.next();
      ASSERT_EQ(square_sum_i16_reference(x.data(), n), k.square_sum_i16(x.data(), n)) << name_of(p) << " n " << n;
    }
  }
}

TEST_F(FastPaths, FirSumsMatchTheScalarSums) {
  random16 r(11);
  std::vector<double> c(prefilter_taps), w(200 + prefilter_taps);
  for (double &v : c) v = static_cast<float>(r.next() / 65536.0);
  for (double &v : w) v = r.next();
  std::vector<int16_t> ci(32), xi(300);
  for (int16_t &v : ci) v = r.next();
  for (int16_t &v : xi) v = r.next();
  xi[5] = xi[6] = ci[0] = ci[1] = -32768;  // the one pair sum that wraps in a multiply-add
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (int32_t count : {0, 1, 3, 16, 31, 33, 102, 200}) {
      std::vector<double> yf(count + 1), yr(count + 1);
      k.prefilter_sums(c.data(), w.data(), yf.data(), count);
      prefilter_sums_reference(c.data(), w.data(), yr.data(), count);
      ASSERT_EQ(0, std::memcmp(yf.data(), yr.data(), count * sizeof(double))) << name_of(p) << " " << count;

      std::vector<int32_t> of(count + 1), orf(count + 1);
      k.fir_i16(ci.data(), xi.data(), 32, of.data(), count);
      fir_i16_reference(ci.data(), xi.data(), 32, orf.data(), count);
      ASSERT_EQ(0, std::memcmp(of.data(), orf.data(), count * sizeof(int32_t))) << name_of(p) << " " << count;
    }
    for (int taps : {8, 16, 24, 32}) {
      for (int at = 0; at < 40; ++at) {
        ASSERT_EQ(k.dot_i16(ci.data(), xi.data() + at, taps), dot_i16_reference(ci.data(), xi.data() + at, taps))
            << name_of(p) << " " << taps << " " << at;
      }
    }
  }
}

// The pre-filter's sums over mirrored pairs stay as close to the ordered sums as the tolerance
// assumes, and the pre-filter gives the ordered form's outputs with them, on every path.
TEST_F(FastPaths, PrefilterPairsMatchTheOrderedSums) {
  std::vector<double> c(prefilter_taps);
  for (int k = 0; k < prefilter_taps; ++k) c[k] = dtmf_bandpass[k];
  double magnitude = 0.0;
  for (double v : c) magnitude += std::fabs(v) * 32768.0;
  random16 r(23);
  std::vector<double> w(200 + prefilter_taps);
  for (size_t i = 0; i < w.size(); ++i) w[i] = i % 7 == 0 ? (i % 2 ? 32767 : -32768) : r.next();
  synth::track t;
  t.tone(450, synth::dbm0_to_amplitude(-3), 400).tone_pair(697, 20000, 1633, 12000, 200);
  std::vector<int16_t> x = concat({t.pcm(), square(450, 32767, -32768, 2000), std::vector<int16_t>(500, -32768)});
  for (int16_t &v : x) {
    if (r.next() % 5 == 0) v = r.next();
  }
  for (dsp_path p : paths()) {
    const dsp_kernels &k = *dsp_table(p);
    for (int32_t count : {0, 1, 3, 4, 31, 32, 33, 102, 104, 200}) {
      std::vector<double> yp(count + 1), yr(count + 1);
      k.prefilter_pairs(c.data(), w.data(), yp.data(), count);
      prefilter_sums_reference(c.data(), w.data(), yr.data(), count);
      for (int32_t i = 0; i < count; ++i) {
        ASSERT_LE(std::fabs(yp[i] - yr[i]), 2.0 * 66.0 * magnitude * 0x1p-53) << name_of(p) << " " << count << " " << i;
      }
    }
    channel_context *pairs = channel_context_new();
    channel_context *ordered = channel_context_new();
    for (size_t at = 0, call = 0; at < x.size(); ++call) {
      const int32_t n = std::min<int32_t>(call % 5 == 4 ? 230 : dtmf_block_len, static_cast<int32_t>(x.size() - at));
      int16_t a[dtmf_block_len], b[dtmf_block_len];
      const int32_t outs = std::min<int32_t>(n, dtmf_block_len);
      dtmf_prefilter_with(k, &pairs->dtmf, x.data() + at, n, a, outs);
      dtmf_prefilter_with(*dsp_table(dsp_path::reference), &ordered->dtmf, x.data() + at, n, b, outs, true);
      ASSERT_EQ(0, std::memcmp(a, b, outs * sizeof(int16_t))) << name_of(p) << " call " << call;
      ASSERT_EQ(0, std::memcmp(pairs->dtmf.fir_delay, ordered->dtmf.fir_delay, sizeof pairs->dtmf.fir_delay));
      at += n;
    }
    channel_context_free(pairs);
    channel_context_free(ordered);
  }
}

// ---- DTMF --------------------------------------------------------------------------------

// Many signals in a row: digits at many levels, twists, offsets and lengths, over silence,
// speech-like noise and dial tone (which brings in the pre-filter), full-scale squares and DC,
// random data, and noise right around the quiet-block bound.
std::vector<int16_t> dtmf_signal() {
  std::vector<int16_t> out;
  const double levels[] = {-38, -30, -22, -12, -3};  // rising: a digit far weaker than the last
  // three reported ones is taken for an echo
  const double twists[] = {-7, 0, 5};
  const double offsets[] = {-2.5, 0, 1.8};
  int n = 0;
  for (double level : levels) {
    for (double twist : twists) {
      synth::track t;
      synth::dtmf_key key;
      key.level_dbm0 = level;
      key.twist_db = twist;
      key.offset_percent = offsets[n % 3];
      key.on_ms = 50 + 15 * (n % 5);
      t.dial(n % 2 ? "147*2580369#ABCD" : "1D5C9B#A", key, 60 + 25 * (n % 4));
      switch (n % 4) {
      case 1:
        t.mix_noise(synth::dbm0_to_amplitude(level - 12), 20 + n);
        break;
      case 2:
        t.mix_tone(450, synth::dbm0_to_amplitude(level + 2));
        break;  // dial tone
      case 3:
        t.mix_tone(350, synth::dbm0_to_amplitude(-15)).mix_tone(440, synth::dbm0_to_amplitude(-15));
        break;
      default:
        break;
      }
      const std::vector<int16_t> pcm = t.pcm();
      out.insert(out.end(), pcm.begin(), pcm.end());
      ++n;
    }
  }
  synth::track speech;
  speech.silence(3000).mix_noise(synth::dbm0_to_amplitude(-14), 5);
  for (int i = 0; i < 30; ++i) speech.mix_tone(200 + 97 * i, synth::dbm0_to_amplitude(-30), 800 * i, 2400);
  synth::track hiss;  // white noise: pairs present, the dial-tone check near its ratio, no digit
  hiss.silence(1500).mix_noise(synth::dbm0_to_amplitude(-15), 8);
  // Digits cut off by loud noise: decisions without a digit right after ones with it.
  std::vector<int16_t> into_hiss;
  for (int i = 0; i < 6; ++i) {
    const int tone_ms = 60 + 17 * i;
    synth::track t;
    t.tone_pair(770, synth::dbm0_to_amplitude(-6), 1336, synth::dbm0_to_amplitude(-5), tone_ms).silence(300);
    t.mix_noise(synth::dbm0_to_amplitude(-10), 40 + i, static_cast<size_t>(tone_ms) * 8);
    const std::vector<int16_t> pcm = t.pcm();
    into_hiss.insert(into_hiss.end(), pcm.begin(), pcm.end());
  }
  // Pairs rising through the presence threshold after a loud start, the faint blocks' limits
  // among them: burst validation asks after a confirmed key's tones on faint blocks too.
  synth::track near;
  for (int i = 0; i < 16; ++i) {
    near.tone_pair(941, 400, 1209, 400, 40).tone_pair(941, 110 + 8 * i, 1209, 104 + 8 * i, 150).silence(60);
  }
  synth::track dial;
  dial.tone(450, synth::dbm0_to_amplitude(-6), 1500);
  synth::track faint;
  faint.silence(1500).mix_noise(7, 9);  // peaks around 20
  random16 r(3);
  std::vector<int16_t> random(8000);
  for (int16_t &v : random) v = r.next();
  std::vector<int16_t> barely(4000);
  for (int16_t &v : barely) v = static_cast<int16_t>(static_cast<int>(r.next() % 43) - 21);
  return concat({out, speech.pcm(), hiss.pcm(), into_hiss, near.pcm(), dial.pcm(), faint.pcm(),
                 square(941, 32767, -32768, 3000), square(1209, 32767, -32768, 2000), std::vector<int16_t>(3000, 32767),
                 std::vector<int16_t>(2000, -32768), random, barely, std::vector<int16_t>(2000, 0)});
}

// Call sizes: mostly one block, now and then shorter or longer ones.
int32_t call_size(size_t call) {
  static const int32_t odd[] = {1, 50, 101, 103, 160, 204, 512, 0, -3};
  return call % 23 == 22 ? odd[(call / 23) % 9] : dtmf_block_len;
}

// Runs the signal through a reference channel and a fast one, the given type's mode and
// sensitivity; the queue length (what dtmf_rcv returns) and the whole state must agree after
// every call. With twins_apart, the bands at a row's or column's frequency get coefficients of
// their own, so that the fast form cannot take them from the row or column. Returns the digits
// reported.
size_t run_dtmf_pair(const std::vector<int16_t> &pcm, int32_t mode, int32_t sensitivity, const char *what,
                     bool twins_apart = false) {
  channel_context *ref = channel_context_new();
  channel_context *fast = channel_context_new();
  for (channel_context *c : {ref, fast}) {
    c->dtmf.sensitivity = sensitivity;
    c->dtmf.channel = 3;
    if (twins_apart) {
      c->dtmf.bands[1].coef += 40;
      c->dtmf.bands[14].coef -= 40;
    }
  }
  size_t reported = 0;
  size_t call = 0;
  for (size_t at = 0; at < pcm.size(); ++call) {
    const int32_t want = call_size(call);
    const int32_t n = want > 0 ? std::min<int32_t>(want, static_cast<int32_t>(pcm.size() - at)) : want;
    dtmf_process_block_reference(&ref->dtmf, mode, pcm.data() + at, n);
    dtmf_process_block(&fast->dtmf, mode, pcm.data() + at, n);
    EXPECT_EQ(fast->dtmf.queue_len, ref->dtmf.queue_len) << what << " call " << call;
    if (std::memcmp(&fast->dtmf, &ref->dtmf, sizeof ref->dtmf) != 0) {
      ADD_FAILURE() << what << ": states differ after call " << call << " at sample " << at;
      break;
    }
    if (ref->dtmf.queue_len > 100) {
      reported += ref->dtmf.queue_len;
      ref->dtmf.queue_len = fast->dtmf.queue_len = 0;
      ref->dtmf.queue[0] = fast->dtmf.queue[0] = '\0';
    }
    at += n > 0 ? n : 1;
  }
  reported += ref->dtmf.queue_len;
  channel_context_free(ref);
  channel_context_free(fast);
  return reported;
}

TEST_F(FastPaths, DtmfChannelsMatchTheReferenceCallByCall) {
  const std::vector<int16_t> pcm = dtmf_signal();
  struct type {
    int32_t mode, sensitivity;
  } types[] = {{dtmf_mode_burst, 38}, {dtmf_mode_burst, 42}, {dtmf_mode_two_block, 28}, {dtmf_mode_two_block, 11}};
  for (dsp_path p : paths()) {
    ASSERT_TRUE(dsp_use(p));
    for (const type &t : types) {
      const std::string what =
          std::string(name_of(p)) + " mode " + std::to_string(t.mode) + " sensitivity " + std::to_string(t.sensitivity);
      const size_t digits = run_dtmf_pair(pcm, t.mode, t.sensitivity, what.c_str());
      EXPECT_GT(digits, least_digits) << what;
      if (HasFailure()) return;
    }
    const std::string what = std::string(name_of(p)) + " mode 0, twins apart";
    run_dtmf_pair(pcm, dtmf_mode_burst, 38, what.c_str(), true);
    if (HasFailure()) return;
  }
}

// ---- caller ID ---------------------------------------------------------------------------

std::vector<int16_t> callerid_signal() {
  std::vector<int16_t> out;
  const std::vector<uint8_t> mdm = synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}});
  const std::vector<uint8_t> sdm = synth::callerid_sdm("12301530", "5551234");
  int n = 0;
  for (synth::fsk_tones tones : {synth::bell202, synth::v23}) {
    for (double amplitude : {300.0, 3000.0, 12000.0, 24000.0}) {
      synth::fsk_modulator m(tones, amplitude, n % 3 == 1 ? 15.0 : 0.0);
      m.silence(400 + 97 * n);
      m.transmission(n % 2 ? sdm : mdm, 10 + 6 * (n % 4), 150 + 300 * (n % 3));
      m.silence(700);
      if (n % 3 == 2) m.add_noise(amplitude / 8, 30 + n);
      const std::vector<int16_t> pcm = m.pcm();
      out.insert(out.end(), pcm.begin(), pcm.end());
      ++n;
    }
  }
  random16 r(5);
  std::vector<int16_t> random(6000);
  for (int16_t &v : random) v = r.next();
  return concat({out, random, square(1200, 32767, -32768, 3000), std::vector<int16_t>(2000, 20000),
                 std::vector<int16_t>(3000, 0)});
}

// As callerid_rcv drives the receiver: a complete message restarts it at the next block.
size_t run_callerid_pair(const std::vector<int16_t> &pcm, const char *what) {
  callerid_state ref{}, fast{};
  uint8_t ref_msg[callerid_buffer_size] = {}, fast_msg[callerid_buffer_size] = {};
  size_t messages = 0;
  for (size_t at = 0, block = 0; at + callerid_block_len <= pcm.size(); at += callerid_block_len, ++block) {
    callerid_block_reference(&ref, ref_msg, 2, pcm.data() + at);
    callerid_block(&fast, fast_msg, 2, pcm.data() + at);
    if (std::memcmp(&fast, &ref, sizeof ref) != 0 || std::memcmp(fast_msg, ref_msg, sizeof ref_msg) != 0) {
      ADD_FAILURE() << what << ": receivers differ after block " << block;
      break;
    }
    if (ref.status == status_complete) {
      ++messages;
      ref.status = fast.status = status_restart;
    }
  }
  return messages;
}

TEST_F(FastPaths, CallerIdReceiversMatchTheReferenceBlockByBlock) {
  const std::vector<int16_t> pcm = callerid_signal();
  for (dsp_path p : paths()) {
    ASSERT_TRUE(dsp_use(p));
    EXPECT_GE(run_callerid_pair(pcm, name_of(p)), least_callerid_messages) << name_of(p);
    if (HasFailure()) return;
  }
}

// ---- call-progress tones -----------------------------------------------------------------

// Busy and dial tones at many levels (the thresholds lie among them), a tone pair, tones over
// speech-like noise, full-scale squares and DC (renormalisation on every few samples, long
// calls past exponent 31), random data and silence.
std::vector<int16_t> tone_signal() {
  std::vector<int16_t> out;
  const double levels[] = {-45, -36, -30, -24, -16, -8, -3};
  const double hz[] = {350, 400, 450, 425};
  int n = 0;
  for (double level : levels) {
    synth::track t;
    const double a = synth::dbm0_to_amplitude(level);
    for (int i = 0; i < 3; ++i) t.tone(hz[n % 4], a, 180 + 70 * i).silence(160 + 55 * i);
    t.tone_pair(350, a, 440, a, 900).silence(300);
    if (n % 2 == 1) t.mix_noise(synth::dbm0_to_amplitude(level - 6 + 4 * (n % 3)), 40 + n);
    const std::vector<int16_t> pcm = t.pcm();
    out.insert(out.end(), pcm.begin(), pcm.end());
    ++n;
  }
  random16 r(11);
  std::vector<int16_t> random(6000);
  for (int16_t &v : random) v = r.next();
  return concat({out, square(400, 32767, -32768, 6000), square(450, 32767, 0, 3000), std::vector<int16_t>(20000, 32767),
                 std::vector<int16_t>(3000, -32768), random, std::vector<int16_t>(2000, 0)});
}

TEST_F(FastPaths, ToneDecisionsMatchTheReferenceCallByCall) {
  const std::vector<int16_t> pcm = tone_signal();
  // Mostly the usual 20 ms; now and then a single sample, odd sizes, and calls of whole seconds.
  const int32_t sizes[] = {160, 160, 160, 1, 80, 102, 161, 160, 1000, 160, 8000, 16000, 0};
  for (dsp_path p : paths()) {
    ASSERT_TRUE(dsp_use(p));
    channel_context *ref = channel_context_new();
    channel_context *fast = channel_context_new();
    size_t tones = 0;
    for (size_t at = 0, call = 0; at < pcm.size(); ++call) {
      const int32_t n = std::min<int32_t>(sizes[call % 13], static_cast<int32_t>(pcm.size() - at));
      const bool want = tone_block_decision_reference(&ref->dtmf, pcm.data() + at, n);
      ASSERT_EQ(tone_block_decision(&fast->dtmf, pcm.data() + at, n), want) << name_of(p) << " call " << call;
      ASSERT_EQ(0, std::memcmp(&fast->dtmf, &ref->dtmf, sizeof ref->dtmf)) << name_of(p) << " call " << call;
      tones += want ? 1 : 0;
      at += n > 0 ? n : 1;
    }
#ifndef SIGVOX_RELEASE_2600
    EXPECT_GT(tones, 20u) << name_of(p);  // the verdicts do go both ways
#endif
    channel_context_free(ref);
    channel_context_free(fast);
  }
}

#if !defined(_WIN32) && !defined(SIGVOX_RELEASE_2600)
// With the log on, the fast forms write the same lines: the trace lines print energies, so
// they also hold the quiet-block shortcut off.
class FastPathsLog : public test_support::scratch_dir {
 protected:
  void TearDown() override {
    dsp_use(initial_);
    scratch_dir::TearDown();
  }
  dsp_path initial_ = dsp_active().path;

  // Lines written while run() goes, the log file emptied afterwards.
  template <typename Run>
  std::vector<std::string> logged(Run run) {
    dbg_enabled.store(1);
    run();
    signal_dbg_close_file();
    dbg_enabled.store(0);
    const fs::path file = hour_file("20261230", "09");
    std::vector<std::string> lines = test_support::log_lines(file);
    fs::remove(file);
    return lines;
  }
};

TEST_F(FastPathsLog, TheSameLogLines) {
  std::vector<int16_t> dtmf = dtmf_signal();
  dtmf.resize(60000);
  const std::vector<int16_t> cid = callerid_signal();
  for (dsp_path p : paths()) {
    ASSERT_TRUE(dsp_use(p));
    for (int32_t mode : {dtmf_mode_burst, dtmf_mode_two_block}) {
      auto dtmf_run = [&](void (*process)(dtmf_state *, int32_t, const int16_t *, int32_t)) {
        return logged([&] {
          channel_context *c = channel_context_new();
          c->dtmf.sensitivity = 38;
          c->dtmf.channel = 1;
          for (size_t at = 0; at + dtmf_block_len <= dtmf.size(); at += dtmf_block_len) {
            process(&c->dtmf, mode, dtmf.data() + at, dtmf_block_len);
          }
          channel_context_free(c);
        });
      };
      const std::vector<std::string> want = dtmf_run(dtmf_process_block_reference);
      EXPECT_GT(want.size(), 1000u);
      EXPECT_EQ(dtmf_run(dtmf_process_block), want) << name_of(p) << " mode " << mode;
    }
    auto cid_run = [&](void (*block)(callerid_state *, uint8_t *, int32_t, const int16_t *)) {
      return logged([&] {
        callerid_state s{};
        uint8_t msg[callerid_buffer_size] = {};
        for (size_t at = 0; at + callerid_block_len <= cid.size(); at += callerid_block_len) {
          block(&s, msg, 4, cid.data() + at);
          if (s.status == status_complete) s.status = status_restart;
        }
      });
    };
    const std::vector<std::string> want = cid_run(callerid_block_reference);
    EXPECT_GT(want.size(), 10u);
    EXPECT_EQ(cid_run(callerid_block), want) << name_of(p);
  }
}
#endif

}  // namespace

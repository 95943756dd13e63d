// DTMF detector and channel interface, judged on synthesised line audio.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "channel_context.h"
#include "dtmf_detector.h"
#include "dtmf_family.h"
#include "sigvox.h"
#include "synth.h"
#ifndef _WIN32
#include "test_support.h"
namespace fs = std::filesystem;
#endif

namespace {

constexpr int N = dtmf_block_len;
constexpr double pi = 3.14159265358979323846;

// Block-aligned sum of sines, count samples.
std::vector<int16_t> sines(std::initializer_list<std::pair<double, double>> tones, size_t count) {
  std::vector<int16_t> out(count);
  for (size_t t = 0; t < count; ++t) {
    double v = 0;
    for (const auto &[hz, amplitude] : tones) v += amplitude * std::sin(2 * pi * hz * t / 8000.0);
    out[t] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

std::vector<int16_t> silence(size_t count) { return std::vector<int16_t>(count, 0); }

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pair of "5" at a level well above the presence threshold.
std::vector<int16_t> five(int blocks) { return sines({{770, 8000}, {1336, 8000}}, N * blocks); }

// An open family with one channel; feeds audio block by block.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dtmf_open(nullptr), 1);
    ASSERT_EQ(dtmf_channel_open(nullptr, &handle), 1);
  }
  void TearDown() override { dtmf_close(nullptr); }

  // dtmf_rcv's result after each block.
  std::vector<int32_t> feed(const std::vector<int16_t> &pcm) {
    std::vector<int32_t> results;
    for (size_t at = 0; at + N <= pcm.size(); at += N) results.push_back(dtmf_rcv(handle, pcm.data() + at, N));
    return results;
  }
  std::string digits() {
    char buffer[dtmf_queue_capacity + 1];
    const int32_t n = dtmf_get(handle, buffer, dtmf_queue_capacity);
    return n > 0 ? std::string(buffer, n) : std::string();
  }
  // Heard on a whole recording, read after every block.
  std::string hear(const std::vector<int16_t> &pcm) {
    std::string got;
    for (size_t at = 0; at + N <= pcm.size(); at += N) {
      if (dtmf_rcv(handle, pcm.data() + at, N) > 0) got += digits();
    }
    return got;
  }
  dtmf_state &state() { return dtmf_channel_context(handle)->dtmf; }

  int32_t handle = 0;
};

// The decision alone on one block of a fresh context.
class Decision : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = channel_context_new();
    ctx->dtmf.sensitivity = 38;
  }
  void TearDown() override { channel_context_free(ctx); }
  int32_t decide(const std::vector<int16_t> &block, int32_t mode = 0) {
    return dtmf_detect0(&ctx->dtmf, block.data(), mode, 0);
  }
  channel_context *ctx = nullptr;
};

}  // namespace

// ---- the decision chain ----

// Energy of one filter over a block, measured apart from the detector.
float measured(const std::vector<int16_t> &block, double hz) {
  goertzel_filter f{};
  goertzel_init(&f, hz);
  for (int16_t x : block) goertzel_step(&f, x);
  return goertzel_energy(&f);
}

TEST_F(Decision, StatusOfEachTestOfTheChain) {
  struct row {
    const char *what;
    std::vector<int16_t> block;
    int32_t status;
  } rows[] = {
      {"silence", silence(N), 0},
      {"one tone only", sines({{770, 2000}}, N), 0},
      {"high group over 8x the low group's energy", sines({{770, 2000}, {1336, 6600}}, N), 1},
      {"low group over 15.3x the high group's energy", sines({{770, 9000}, {1336, 2000}}, N), 2},
      {"second column above 1/6.3 of the first", sines({{770, 8000}, {1336, 8000}, {1477, 4000}}, N), 3},
      {"a clean 5", five(1), 6},
  };
  for (const row &r : rows) {
    EXPECT_EQ(decide(r.block), r.status) << r.what;
    EXPECT_EQ(ctx->dtmf.block_digit, r.status == 6 ? '5' : 0) << r.what;
    EXPECT_EQ(ctx->dtmf.block_energy, 0.0f) << "reset after " << r.what;
  }
  // The twist rows are about measured energies, not the tones' amplitudes.
  EXPECT_GE(measured(rows[2].block, 1336) / measured(rows[2].block, 770), 9.0f);
  EXPECT_GE(measured(rows[3].block, 770) / measured(rows[3].block, 1336), 16.0f);
  // Just inside both twist limits: a digit.
  EXPECT_EQ(decide(sines({{770, 2000}, {1336, 5600}}, N)), 6);
  EXPECT_EQ(decide(sines({{770, 7000}, {1336, 2000}}, N)), 6);
}

// A pair on top of loud broadband noise fails the share test; burst validation also asks the
// pair to stand out from the bands between its tones, which two-block validation skips.
TEST_F(Decision, ShareAndBandTests) {
  synth::track noisy;
  noisy.samples(N).mix_noise(6000, 11);
  std::vector<int16_t> block = noisy.pcm();
  const std::vector<int16_t> pair = sines({{770, 3000}, {1336, 3000}}, N);
  for (int t = 0; t < N; ++t) block[t] = static_cast<int16_t>(block[t] + pair[t]);
  EXPECT_EQ(decide(block), 4);

  // A tone between the groups feeds the bands: 5 in burst validation, a digit in two-block.
  const std::vector<int16_t> crowded = sines({{770, 8000}, {1336, 8000}, {1061, 5500}}, N);
  EXPECT_EQ(decide(crowded, dtmf_mode_burst), 5);
  EXPECT_EQ(decide(crowded, dtmf_mode_two_block), 6);
}

TEST_F(Channel, SilentBlockMakesOneDecisionOnly) {
  feed(silence(N));
  // Energy without a digit would have run the two shifted windows as well: see the log test.
  EXPECT_EQ(state().block_digit, 0);
  EXPECT_EQ(state().tone_on, 0);
}

// ---- burst validation (mode 0) ----

TEST_F(Channel, BurstReportsOnceInTheThirdSilentBlock) {
  const std::vector<int32_t> results = feed(five(5) + silence(5 * N));
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(digits(), "5");
  EXPECT_EQ(state().history_count, 1);
}

TEST_F(Channel, SingleDigitBlockIsForgottenAfterTheGapLimit) {
  feed(five(1) + silence(2 * N));
  EXPECT_EQ(state().tone_on, 1);
  feed(silence(N));  // third digit-less block: 306 samples
  EXPECT_EQ(state().tone_on, 0);
  EXPECT_EQ(state().candidate_count, 0);
  feed(silence(10 * N));
  EXPECT_EQ(state().queue_len, 0);
}

// hits would pass 127 on a press of 1.6 s and more; the count stops there and the digit is
// still reported once, with a sound mean energy.
TEST_F(Channel, LongPressIsReportedOnce) {
  EXPECT_EQ(hear(five(200) + silence(4 * N)), "5");  // 200 decisions: past 127
  EXPECT_GT(state().energy_history[0], 1e9f);
}

TEST_F(Channel, DigitMuchWeakerThanTheLastThreeIsRejected) {
  const std::vector<int16_t> loud = sines({{770, 16000}, {1336, 16000}}, 4 * N);
  const std::vector<int16_t> faint = sines({{770, 1000}, {1336, 1000}}, 4 * N);
  EXPECT_EQ(hear(loud + silence(4 * N) + loud + silence(4 * N) + loud + silence(4 * N) + faint + silence(4 * N)),
            "555");
  EXPECT_EQ(state().tone_on, 0);
}

// ---- two-block validation (mode 2) ----

TEST_F(Channel, TwoBlockReportsAtTheSecondBlock) {
  ASSERT_EQ(dtmf_sensitive(handle, 2), 1);
  EXPECT_EQ(feed(five(5) + silence(2 * N)), (std::vector<int32_t>{0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(digits(), "5");
}

TEST_F(Channel, TwoBlockRepeatNeedsAPauseOfTwoBlocks) {
  ASSERT_EQ(dtmf_sensitive(handle, 2), 1);
  EXPECT_EQ(hear(five(3) + silence(N) + five(3) + silence(3 * N)), "5");
  EXPECT_EQ(hear(five(3) + silence(2 * N) + five(3) + silence(3 * N)), "55");
}

// ---- block processing ----

// The check holds for a pair at the presence threshold with 3 × the 450 Hz energy at least the
// strongest row's, and leaves its nine filters reset for the decisions.
TEST_F(Decision, DialToneCheck) {
  struct row {
    const char *what;
    double pair, dial;
    bool holds;
  } rows[] = {
      {"dial tone above a third of the row energy", 8000, 5000, true},
      {"dial tone below a third of the row energy", 8000, 4200, false},
      {"no dial tone", 8000, 0, false},
      {"pair under the presence threshold", 120, 2000, false},
  };
  for (const row &r : rows) {
    const std::vector<int16_t> block = sines({{770, r.pair}, {1336, r.pair}, {450, r.dial}}, N);
    const float R = measured(block, 770), E450 = measured(block, 450);
    // The rows are chosen with a margin around the ratio and the threshold.
    if (r.pair > 2000) {
      EXPECT_GT(std::fabs(3 * E450 / R - 1), 0.05) << r.what;
    }
    EXPECT_EQ(dtmf_dial_tone_check(&ctx->dtmf, block.data(), N), r.holds) << r.what;
    for (const goertzel_filter *f :
         {&ctx->dtmf.rows[0], &ctx->dtmf.rows[1], &ctx->dtmf.rows[2], &ctx->dtmf.rows[3], &ctx->dtmf.cols[0],
          &ctx->dtmf.cols[1], &ctx->dtmf.cols[2], &ctx->dtmf.cols[3], &ctx->dtmf.dial450}) {
      EXPECT_EQ(f->s1 | f->s2 | f->shift, 0) << r.what;
    }
  }
  const std::vector<int16_t> loud = sines({{770, 8000}, {1336, 8000}, {450, 12000}}, N);
  EXPECT_FALSE(dtmf_dial_tone_check(&ctx->dtmf, loud.data(), 0));
  EXPECT_FALSE(dtmf_dial_tone_check(&ctx->dtmf, loud.data(), -1));
}

TEST_F(Channel, DialTonePairIsPreFilteredAndPlainPairIsNot) {
  const std::vector<int16_t> plain = five(1);
  feed(plain);
  for (float v : state().fir_delay) ASSERT_EQ(v, 0.0f);

  const std::vector<int16_t> with_dial = sines({{770, 8000}, {1336, 8000}, {450, 12000}}, N);
  feed(with_dial);
  for (int i = 0; i < dtmf_fir_taps; ++i) {
    ASSERT_EQ(state().fir_delay[i], with_dial[N - dtmf_fir_taps + i]) << i;
  }
}

// The delay line carries the filter across calls: block-wise output equals one convolution of
// the whole signal, and the filter passes the groups while it cuts dial tone.
TEST(PreFilter, BlockWiseEqualsOneConvolution) {
  channel_context *ctx = channel_context_new();
  const std::vector<int16_t> x = sines({{1000, 9000}, {450, 9000}}, 10 * N);
  std::vector<int16_t> y(x.size());
  for (size_t at = 0; at < x.size(); at += N) dtmf_prefilter(&ctx->dtmf, x.data() + at, N, y.data() + at, N);
  for (size_t t = 0; t < x.size(); ++t) {
    double v = 0;
    for (int k = 0; k < dtmf_fir_taps; ++k) {
      const long i = static_cast<long>(t) - 65 + k;
      if (i >= 0) v += static_cast<double>(dtmf_bandpass[k]) * x[i];
    }
    ASSERT_EQ(y[t], static_cast<int16_t>(static_cast<int32_t>(v))) << t;
  }
  channel_context_free(ctx);

  for (int j = 1; j <= 32; ++j) EXPECT_EQ(dtmf_bandpass[33 + j], dtmf_bandpass[33 - j]) << j;
  auto gain = [](double hz) {
    double re = 0, im = 0;
    for (int k = 0; k < dtmf_fir_taps; ++k) {
      re += dtmf_bandpass[k] * std::cos(2 * pi * hz * k / 8000.0);
      im += dtmf_bandpass[k] * std::sin(2 * pi * hz * k / 8000.0);
    }
    return 20 * std::log10(std::hypot(re, im));
  };
  EXPECT_NEAR(gain(1000), 0.0, 0.5);
  EXPECT_NEAR(gain(450), -18.0, 2.0);
  EXPECT_LT(gain(350), -45.0);
  EXPECT_LT(gain(2000), -45.0);
}

TEST_F(Channel, DigitsOverDialToneAreHeard) {
  synth::track t;
  t.silence(100).dial("3141", synth::dtmf_key(), 80).mix_tone(450, synth::dbm0_to_amplitude(-8));
  EXPECT_EQ(hear(t.pcm()), "3141");
}

// Whatever the count, only the caller's samples are read (each buffer is exactly count long,
// so AddressSanitizer sees any read past it) and the pre-filter stays in its storage.
TEST_F(Channel, CountsOutsideOneBlockAreSafe) {
  const std::vector<int16_t> dial = sines({{770, 8000}, {1336, 8000}, {450, 12000}}, 2000);
  for (int32_t count : {1, 50, 101, 103, 512, 513, 2000}) {
    const std::vector<int16_t> pcm(dial.begin(), dial.begin() + count);
    EXPECT_EQ(dtmf_rcv(handle, pcm.data(), count), state().queue_len) << count;
  }
  EXPECT_EQ(state().fir_delay[dtmf_fir_taps - 1], dial[1999]);
  const int16_t one = 0;
  EXPECT_EQ(dtmf_rcv(handle, &one, 0), 0);
  EXPECT_EQ(dtmf_rcv(handle, &one, -5), 0);
  EXPECT_EQ(dtmf_rcv(handle, nullptr, N), 0);
}

// A minute of dial tone in one call drives the dial-tone filter's exponent past 31; the call
// must still be well defined (UndefinedBehaviorSanitizer watches the shift).
TEST_F(Channel, MinuteOfDialToneInOneCall) {
  const std::vector<int16_t> dial = sines({{450, 20000}}, 480000);
  EXPECT_GE(dtmf_rcv(handle, dial.data(), static_cast<int32_t>(dial.size())), 0);
}

// A short call is completed with silence: a digit fed in 60-sample calls is not invented.
TEST_F(Channel, ShortCallsCountAsPaddedBlocks) {
  const std::vector<int16_t> pcm = five(1);
  EXPECT_EQ(dtmf_rcv(handle, pcm.data(), 60), 0);
  EXPECT_EQ(std::memcmp(state().prev_block, pcm.data(), 60 * sizeof(int16_t)), 0);
  for (int i = 60; i < N; ++i) EXPECT_EQ(state().prev_block[i], 0);
}

// ---- the queue and dtmf_get ----

TEST_F(Channel, QueueKeepsTheFirst128Digits) {
  ASSERT_EQ(dtmf_sensitive(handle, 2), 1);
  const std::vector<int16_t> one = sines({{697, 8000}, {1209, 8000}}, 2 * N) + silence(2 * N);
  const std::vector<int16_t> two = sines({{697, 8000}, {1336, 8000}}, 2 * N) + silence(2 * N);
  std::string expected;
  int32_t last = 0;
  for (int i = 0; i < 129; ++i) {
    const std::vector<int32_t> r = feed(i % 2 == 0 ? one : two);
    last = r.back();
    if (i < 128) expected += i % 2 == 0 ? '1' : '2';
  }
  EXPECT_EQ(last, 128);
  char buffer[200];
  EXPECT_EQ(dtmf_get(handle, buffer, 199), 128);
  EXPECT_EQ(std::string(buffer), expected);
}

TEST_F(Channel, GetTakesTheOldestAndKeepsTheRest) {
  for (char d : std::string("12345")) digit_queue_push(&state(), d);
  char buffer[16];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(dtmf_get(handle, buffer, 0), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'z');
  EXPECT_EQ(state().queue_len, 5);
  EXPECT_EQ(dtmf_get(handle, buffer, 3), 3);
  EXPECT_STREQ(buffer, "123");
  EXPECT_EQ(dtmf_get(handle, buffer, 10), 2);
  EXPECT_STREQ(buffer, "45");
  EXPECT_EQ(dtmf_get(handle, buffer, 10), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(Channel, GetRefusesWhatItCannotWriteSafely) {
  digit_queue_push(&state(), '7');
  char buffer[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(dtmf_get(handle, buffer, -1), -3);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(dtmf_get(handle, nullptr, 3), -3);
  EXPECT_EQ(state().queue_len, 1);
}

// ---- the channel interface's return codes ----

TEST_F(Channel, SensitivityTypes) {
  struct row {
    int32_t type, sensitivity, mode;
  } rows[] = {{0, 42, 0}, {2, 28, 2}, {3, 11, 2}, {1, 38, 0}, {7, 38, 0}, {-1, 38, 0}, {INT32_MIN, 38, 0}};
  EXPECT_EQ(state().sensitivity, 38);
  for (const row &r : rows) {
    EXPECT_EQ(dtmf_sensitive(handle, r.type), 1);
    EXPECT_EQ(state().sensitivity, r.sensitivity) << r.type;
    EXPECT_EQ(dtmf_channel_context(handle)->dtmf_mode, r.mode) << r.type;
  }
}

TEST(DtmfInterface, HandleChecks) {
  dtmf_close(nullptr);
  int32_t h = 0;
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -1);
  EXPECT_EQ(dtmf_family_open_count(), 0);
  ASSERT_EQ(dtmf_open(nullptr), 1);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  const int16_t block[N] = {};
  char buffer[4];
  for (int32_t bad : {SIGVOX_DTMF_BASE - 1, SIGVOX_DTMF_BASE + 32, 0, INT32_MIN, INT32_MAX, SIGVOX_TONE_BASE}) {
    EXPECT_EQ(dtmf_rcv(bad, block, N), -1) << bad;
    EXPECT_EQ(dtmf_get(bad, buffer, 3), -1) << bad;
    EXPECT_EQ(dtmf_sensitive(bad, 1), -1) << bad;
    EXPECT_EQ(dtmf_channel_close(bad), -1) << bad;
  }
  const int32_t closed = SIGVOX_DTMF_BASE + 3;
  EXPECT_EQ(dtmf_rcv(closed, block, N), -2);
  EXPECT_EQ(dtmf_get(closed, buffer, 3), -2);
  EXPECT_EQ(dtmf_sensitive(closed, 1), -2);
  dtmf_close(nullptr);
  EXPECT_EQ(dtmf_rcv(h, block, N), -2);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -1);
}

TEST(DtmfInterface, SlotsAndOpenCount) {
  ASSERT_EQ(dtmf_open(nullptr), 1);
  int32_t h = -1;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
    EXPECT_EQ(h, SIGVOX_DTMF_BASE + i);
  }
  h = -1;
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -2);
  EXPECT_EQ(h, -1);

  // Lowest empty slot again.
  EXPECT_EQ(dtmf_channel_close(SIGVOX_DTMF_BASE + 5), 1);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(h, SIGVOX_DTMF_BASE + 5);

  // Closing an empty slot still lowers the count, so a later open finds no slot: −5.
  EXPECT_EQ(dtmf_channel_close(SIGVOX_DTMF_BASE + 5), 1);
  EXPECT_EQ(dtmf_channel_close(SIGVOX_DTMF_BASE + 5), 1);
  EXPECT_EQ(dtmf_family_open_count(), 30);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -5);
  EXPECT_EQ(dtmf_family_open_count(), 32);

  // Re-opening the family releases the channels still open.
  ASSERT_EQ(dtmf_open(nullptr), 1);
  EXPECT_EQ(dtmf_channel_context(SIGVOX_DTMF_BASE), nullptr);
  EXPECT_EQ(dtmf_family_open_count(), 0);

  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_channel_close(SIGVOX_DTMF_BASE), 1);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(h, SIGVOX_DTMF_BASE);
  dtmf_close(nullptr);
  EXPECT_EQ(dtmf_family_open_count(), 0);
}

TEST(DtmfInterface, FailedOpensKeepTheCountRaised) {
  ASSERT_EQ(dtmf_open(nullptr), 1);
  int32_t h = -1;
  EXPECT_EQ(dtmf_channel_open(nullptr, nullptr), -3);
  EXPECT_EQ(dtmf_family_open_count(), 0);
  channel_context_fail_allocations(true);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -4);
  channel_context_fail_allocations(false);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(dtmf_family_open_count(), 1);
  for (int i = 0; i < 31; ++i) ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -2);
  dtmf_close(nullptr);
}

// ---- line audio as a keypad sends it ----

struct line_case {
  const char *what;
  int32_t type;
  double level_dbm0, twist_db, offset_percent, on_ms, noise_dbm0;
  bool alaw;
  const char *expected;
};

class LineAudio : public Channel, public ::testing::WithParamInterface<line_case> {};

TEST_P(LineAudio, Digits) {
  const line_case &c = GetParam();
  ASSERT_EQ(dtmf_sensitive(handle, c.type), 1);
  synth::dtmf_key key;
  key.level_dbm0 = c.level_dbm0;
  key.twist_db = c.twist_db;
  key.offset_percent = c.offset_percent;
  key.on_ms = c.on_ms;
  synth::track t;
  t.silence(90).dial("0123456789*#ABCD", key, 70);
  if (c.noise_dbm0 > -100) t.mix_noise(synth::dbm0_to_amplitude(c.noise_dbm0) / std::sqrt(2.0), 5);
  std::vector<int16_t> pcm = t.pcm();
  if (c.alaw) pcm = synth::through_alaw(pcm);
  EXPECT_EQ(hear(pcm), c.expected) << c.what;
}

const char *const all = "0123456789*#ABCD";

INSTANTIATE_TEST_SUITE_P(Keypad, LineAudio,
                         ::testing::Values(line_case{"nominal", 1, -10, 0, 0, 60, -200, false, all},
                                           line_case{"nominal, two-block", 2, -10, 0, 0, 60, -200, false, all},
                                           line_case{"loud", 1, 0, 0, 0, 60, -200, true, all},
                                           line_case{"faint", 1, -36, 0, 0, 60, -200, true, all},
                                           line_case{"short tones", 1, -10, 0, 0, 40, -200, false, all},
                                           line_case{"forward twist 8 dB", 1, -14, 8, 0, 60, -200, false, all},
                                           line_case{"reverse twist 8 dB", 1, -6, -8, 0, 60, -200, false, all},
                                           line_case{"1.5 % high", 1, -10, 0, 1.5, 60, -200, true, all},
                                           line_case{"1.5 % low, two-block", 2, -10, 0, -1.5, 60, -200, true, all},
                                           line_case{"line noise", 1, -10, 0, 0, 60, -40, true, all},
                                           line_case{"noise, two-block", 3, -10, 0, 0, 60, -25, false, all},
                                           line_case{"far out of tune", 1, -10, 0, 3.0, 60, -200, false, ""},
                                           line_case{"too faint", 1, -50, 0, 0, 60, -200, false, ""}),
                         [](const ::testing::TestParamInfo<line_case> &info) {
                           std::string name;
                           for (const char *p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// ---- trace lines ----
#ifndef _WIN32

class DtmfLog : public test_support::scratch_dir {};

TEST_F(DtmfLog, InterfaceLinesAndDecisionTraces) {
  switch_log_on();
  ASSERT_EQ(dtmf_open(nullptr), 1);
  int32_t h = 0;
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  const int16_t quiet[N] = {};
  EXPECT_EQ(dtmf_rcv(SIGVOX_DTMF_BASE + 32, quiet, N), -1);
  EXPECT_EQ(dtmf_rcv(SIGVOX_DTMF_BASE + 9, quiet, N), -2);
  channel_context_fail_allocations(true);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -4);
  channel_context_fail_allocations(false);

  const std::vector<std::string> lines = test_support::log_lines(hour_file("20261230", "09"));
  EXPECT_EQ(lines, (std::vector<std::string>{"00 09:15:30 dtmf_channel_open: channel 0 be openned successful.",
                                             "01 09:15:30 dtmf_channel_open: channel 1 be openned successful.",
                                             "99 09:15:30 dtmf_rcv: error, hDTMFChnl is too large!",
                                             "09 09:15:30 dtmf_rcv: error2, had not malloced!",
                                             "99 09:15:30 dtmf_channel_open: failed! malloc error!"}));
  fs::remove(hour_file("20261230", "09"));
  signal_dbg_forget();

  // Silence: one decision, three trace lines with whole-number energies.
  EXPECT_EQ(dtmf_rcv(SIGVOX_DTMF_BASE + 1, quiet, N), 0);
  EXPECT_EQ(test_support::log_lines(hour_file("20261230", "09")),
            (std::vector<std::string>{
                "01 09:15:30 dtmf_detect0: nDtmfStatus=0, row_energy[0]=0, col_energy[0]=0",
                "01 09:15:30 dtmf_detect0: row_enrg[0]=0, row_enrg[1]=0, row_enrg[2]=0, row_enrg[3]=0",
                "01 09:15:30 dtmf_detect0: col_enrg[0]=0, col_enrg[1]=0, col_enrg[2]=0, col_enrg[3]=0"}));
  fs::remove(hour_file("20261230", "09"));
  signal_dbg_forget();

  // Energy without a digit: the block and both shifted windows are decided.
  const std::vector<int16_t> twisted = sines({{770, 9000}, {1336, 2000}}, N);
  dtmf_rcv(SIGVOX_DTMF_BASE + 1, twisted.data(), N);
  int decisions = 0;
  for (const std::string &l : test_support::log_lines(hour_file("20261230", "09"))) {
    if (l.find("nDtmfStatus=") != std::string::npos) ++decisions;
  }
  EXPECT_EQ(decisions, 3);
  fs::remove(hour_file("20261230", "09"));
  signal_dbg_forget();

  // A burst to its report: traces 7 to 10 and the detection, each with its own line feed.
  const std::vector<int16_t> pcm = five(3) + silence(3 * N);
  for (size_t at = 0; at < pcm.size(); at += N) dtmf_rcv(SIGVOX_DTMF_BASE + 1, pcm.data() + at, N);
  const std::string text = test_support::read_file(hour_file("20261230", "09"));
  for (const char *trace :
       {"dtmf_detect0: 7 maybe have some dtmf. \n\r\n", "dtmf_detect0: 8 maybe have some dtmf. \n\r\n",
        "dtmf_detect0: 9 maybe have some dtmf. \n\r\n", "dtmf_detect0: 10 maybe have some dtmf. \n\r\n",
        "01 09:15:30 dtmf_detect0: detect dtmf 5 \n\r\n"}) {
    EXPECT_NE(text.find(trace), std::string::npos) << trace;
  }
  EXPECT_NE(text.find("nDtmfStatus=6, row_energy[1]="), std::string::npos);
  dtmf_close(nullptr);
}

// The lines that are not decision traces, in order: two-block validation of one key press, and
// an open that finds no slot (the count was lowered by closing an empty slot).
TEST_F(DtmfLog, TwoBlockTracesAndTheNoSlotLine) {
  switch_log_on();
  ASSERT_EQ(dtmf_open(nullptr), 1);
  int32_t h = 0;
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  ASSERT_EQ(dtmf_sensitive(h, 2), 1);
  const std::vector<int16_t> pcm = five(2) + silence(2 * N);
  for (size_t at = 0; at < pcm.size(); at += N) dtmf_rcv(h, pcm.data() + at, N);
  for (int i = 1; i < 32; ++i) ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_channel_close(SIGVOX_DTMF_BASE + 31), 1);
  EXPECT_EQ(dtmf_channel_close(SIGVOX_DTMF_BASE + 31), 1);
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), -5);
  dtmf_close(nullptr);

  std::vector<std::string> lines;
  for (const std::string &l : test_support::log_lines(hour_file("20261230", "09"))) {
    if (l.find("nDtmfStatus=") == std::string::npos && l.find("_enrg[") == std::string::npos &&
        l.find("be openned successful") == std::string::npos) {
      lines.push_back(l);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"00 09:15:30 dtmf_detect0: 7.1 maybe have some dtmf. \n",
                                             "00 09:15:30 dtmf_detect0: 7.1 maybe have some dtmf. \n",
                                             "00 09:15:30 dtmf_detect0: 10.1 maybe have some dtmf. \n",
                                             "00 09:15:30 dtmf_detect0: detect dtmf 5 \n",
                                             "00 09:15:30 dtmf_detect0: 7.1 maybe have some dtmf. \n",
                                             "00 09:15:30 dtmf_detect0: 7.1 maybe have some dtmf. \n",
                                             "99 09:15:30 dtmf_channel_open: failed! too many channels be openned!"}));
}
#endif

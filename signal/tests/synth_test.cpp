// The test-signal synthesiser that the signal tests and the demo's sample rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "synth.h"

TEST(Synth, G711MatchesItsReferencePoints) {
  EXPECT_EQ(synth::alaw_encode(0), 0xD5);  // A-law silence, as the box plays it
  EXPECT_EQ(synth::ulaw_encode(0), 0xFF);
  EXPECT_EQ(synth::alaw_decode(0xD5), 8);
  EXPECT_EQ(synth::alaw_decode(0x55), -8);
  EXPECT_EQ(synth::alaw_decode(0xAA), 32256);  // largest code
  EXPECT_EQ(synth::ulaw_decode(0x80), 32124);
  EXPECT_EQ(synth::ulaw_decode(0x00), -32124);
  // Every 16-bit value comes back within its segment's step, and codes survive a second pass.
  for (int x = -32768; x <= 32767; ++x) {
    const int16_t v = static_cast<int16_t>(x);
    const int a = synth::alaw_decode(synth::alaw_encode(v));
    const int u = synth::ulaw_decode(synth::ulaw_encode(v));
    ASSERT_LE(std::abs(a - x), std::max(16, std::abs(x) / 16)) << x;
    ASSERT_LE(std::abs(u - x), std::max(8, std::abs(x) / 16)) << x;
    ASSERT_EQ(synth::alaw_encode(static_cast<int16_t>(a)), synth::alaw_encode(v)) << x;
  }
}

TEST(Synth, LevelsAndKeys) {
  EXPECT_NEAR(synth::dbm0_to_amplitude(3.14), 32768.0, 1e-6);
  EXPECT_NEAR(synth::dbm0_to_amplitude(-16.86), 3276.8, 1e-3);
  double low = 0, high = 0;
  ASSERT_TRUE(synth::dtmf_frequencies('#', &low, &high));
  EXPECT_EQ(low, 941);
  EXPECT_EQ(high, 1477);
  ASSERT_TRUE(synth::dtmf_frequencies('A', &low, &high));
  EXPECT_EQ(high, 1633);
  EXPECT_FALSE(synth::dtmf_frequencies('x', &low, &high));
  EXPECT_FALSE(synth::dtmf_frequencies('\0', &low, &high));

  synth::dtmf_key key;
  key.level_dbm0 = -10;
  key.twist_db = 6;
  key.on_ms = 100;
  synth::track t;
  t.dtmf('5', key).silence(50);
  EXPECT_EQ(t.size(), 1200u);
  // Peak near the sum of both tones' amplitudes; the pause is silent; clipped at full scale.
  double peak = 0;
  for (size_t i = 0; i < 800; ++i) peak = std::max(peak, std::abs(t.raw()[i]));
  const double expected = synth::dbm0_to_amplitude(-10) + synth::dbm0_to_amplitude(-4);
  EXPECT_NEAR(peak / expected, 1.0, 0.03);
  for (size_t i = 800; i < 1200; ++i) ASSERT_EQ(t.raw()[i], 0.0);
  synth::track loud;
  loud.tone(1000, 50000, 10);
  const std::vector<int16_t> pcm = loud.pcm();
  EXPECT_EQ(*std::max_element(pcm.begin(), pcm.end()), 32767);
  EXPECT_EQ(*std::min_element(pcm.begin(), pcm.end()), -32768);
}

TEST(Synth, NoiseHasItsLevelAndRepeats) {
  synth::track a, b;
  a.silence(1000).mix_noise(1000, 42);
  b.silence(1000).mix_noise(1000, 42);
  EXPECT_EQ(a.pcm(), b.pcm());
  double sum = 0, squares = 0;
  for (double v : a.raw()) {
    sum += v;
    squares += v * v;
  }
  EXPECT_NEAR(std::sqrt(squares / a.size()), 1000.0, 30.0);
  EXPECT_NEAR(sum / a.size(), 0.0, 30.0);
}

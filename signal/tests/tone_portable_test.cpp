// Call-progress tone detector and channel interface, judged on synthesised line audio.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "channel_context.h"
#include "sigvox.h"
#include "synth.h"
#include "tone_detector.h"
#include "tone_family.h"

namespace {

constexpr int32_t block = 160;  // 20 ms per call

using event = std::pair<size_t, int32_t>;  // call index, result
using events = std::vector<event>;

// The nonzero results of feeding pcm in calls of n samples (a partial last call is dropped).
events feed(int32_t handle, const std::vector<int16_t> &pcm, int32_t n = block) {
  events out;
  size_t call = 0;
  for (size_t at = 0; at + static_cast<size_t>(n) <= pcm.size(); at += static_cast<size_t>(n), ++call) {
    const int32_t r = tone_rcv(handle, pcm.data() + at, n);
    if (r != 0) out.emplace_back(call, r);
  }
  return out;
}

std::string show(const events &e) {
  std::string s;
  for (const event &x : e) s += "(" + std::to_string(x.first) + "," + std::to_string(x.second) + ")";
  return s;
}

// Calls of 20 ms in a given number of milliseconds.
constexpr size_t calls(int ms) { return static_cast<size_t>(ms / 20); }

constexpr double level = 1000;  // amplitude of the test tones: well above the floor

// An open family with one channel on slot 0.
class ToneChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tone_open(nullptr), 1);
    ASSERT_EQ(tone_channel_open(nullptr, &handle), 1);
    ASSERT_EQ(handle, SIGVOX_TONE_BASE);
  }
  void TearDown() override { tone_close(nullptr); }
  tone_state &state() { return tone_channel_context(handle)->tone; }
  int32_t handle = -1;
};

// ---- block decision -------------------------------------------------------------------------

struct decision_case {
  const char *name;
  synth::track signal;  // 160 samples
  bool tone;
};

synth::track one(double hz, double amplitude) { return synth::track().tone(hz, amplitude, 20); }
synth::track two(double f1, double a1, double f2, double a2) { return synth::track().tone_pair(f1, a1, f2, a2, 20); }

TEST(ToneDecision, LevelAndFrequencyLimits) {
  const decision_case cases[] = {
      {"silence", synth::track().silence(20), false},
      {"400 Hz at 1000", one(400, 1000), true},
      {"350 Hz at 1000", one(350, 1000), true},
      {"450 Hz at 1000", one(450, 1000), true},
      {"400 Hz at 400, above the floor", one(400, 400), true},
      {"400 Hz at 300, below the floor", one(400, 300), false},
      {"400 Hz at 200", one(400, 200), false},
      {"300 Hz at 1000", one(300, 1000), false},
      {"500 Hz at 1000", one(500, 1000), false},
      {"350 + 440 Hz at 300 each, spread over two filters", two(350, 300, 440, 300), true},
      {"440 + 480 Hz", two(440, 1000, 480, 1000), false},
      {"480 + 620 Hz", two(480, 1000, 620, 1000), false},
      {"400 Hz under a stronger 1800 Hz", two(400, 1000, 1800, 8000), false},
      {"400 Hz at full scale", one(400, 32000), true},
  };
  channel_context *ctx = channel_context_new();
  ASSERT_NE(ctx, nullptr);
  for (const decision_case &c : cases) {
    const std::vector<int16_t> pcm = c.signal.pcm();
    ASSERT_EQ(pcm.size(), static_cast<size_t>(block)) << c.name;
    EXPECT_EQ(tone_block_decision(&ctx->dtmf, pcm.data(), block), c.tone) << c.name;
    // Every block starts afresh: the filters are left reset, coefficients kept.
    for (const goertzel_filter &f : ctx->dtmf.cp) {
      EXPECT_EQ(f.s1, 0) << c.name;
      EXPECT_EQ(f.s2, 0) << c.name;
      EXPECT_EQ(f.shift, 0) << c.name;
    }
  }
  EXPECT_EQ(ctx->dtmf.cp[0].coef, 63075);
  EXPECT_EQ(ctx->dtmf.cp[1].coef, 62328);
  EXPECT_EQ(ctx->dtmf.cp[2].coef, 61485);
  channel_context_free(ctx);
}

// The single-filter branch needs one filter at twice the weighed block energy, the spread
// branch at four times, each over its own floor.
TEST(ToneDecision, BranchesAndTheirFloors) {
  channel_context *ctx = channel_context_new();
  ASSERT_NE(ctx, nullptr);
  // The pair at 300 each: each filter alone is below the single-filter floor, so only the
  // spread branch can let it through.
  std::vector<int16_t> pcm = two(350, 300, 440, 300).pcm();
  EXPECT_TRUE(tone_block_decision(&ctx->dtmf, pcm.data(), block));
  // 350 Hz alone at the same level: single branch, floor 8e8 not reached.
  pcm = one(350, 300).pcm();
  EXPECT_FALSE(tone_block_decision(&ctx->dtmf, pcm.data(), block));
  // A pair that would pass the spread branch, drowned by a stronger tone elsewhere.
  pcm = synth::track().tone_pair(350, 1000, 440, 1000, 20).mix_tone(1800, 8000).pcm();
  EXPECT_FALSE(tone_block_decision(&ctx->dtmf, pcm.data(), block));
  EXPECT_FALSE(tone_block_decision(&ctx->dtmf, pcm.data(), 0));
  EXPECT_FALSE(tone_block_decision(&ctx->dtmf, nullptr, 160));
  channel_context_free(ctx);
}

// One call may carry a whole recording: the filters' exponent stops before the input shift
// would run out of bits, and a held tone still counts.
TEST(ToneDecision, VeryLongCallsAreSafe) {
  channel_context *ctx = channel_context_new();
  ASSERT_NE(ctx, nullptr);
  const std::vector<int16_t> pcm = synth::track().tone(350, 32767, 80000).pcm();  // 80 s
  EXPECT_TRUE(tone_block_decision(&ctx->dtmf, pcm.data(), static_cast<int32_t>(pcm.size())));
  for (const goertzel_filter &f : ctx->dtmf.cp) EXPECT_EQ(f.shift, 0);
  channel_context_free(ctx);
}

// ---- bookkeeping ----------------------------------------------------------------------------

TEST(ToneTrack, MillisecondsPerCall) {
  tone_state t{};
  t.params = tone_default_params;
  tone_track(&t, false, 100);  // 12 ms
  tone_track(&t, false, 100);
  EXPECT_EQ(t.gap_ms, 24);
  tone_track(&t, true, 100);
  EXPECT_EQ(t.burst_ms, 12);
  EXPECT_EQ(t.gap_ms, 0);
  EXPECT_EQ(t.cycle_off[tone_history_len - 1], 24);
  tone_track(&t, false, 7);  // 0 ms, but it ends the burst
  EXPECT_EQ(t.cycle_on[tone_history_len - 1], 12);
  EXPECT_EQ(t.last_burst_ms, 12);
  EXPECT_EQ(t.gap_ms, 0);
}

TEST(ToneTrack, BurstOfZeroMillisecondCallsLeavesNoBurst) {
  tone_state t{};
  t.params = tone_default_params;
  for (int i = 0; i < 50; ++i) tone_track(&t, true, 7);
  for (int i = 0; i < 5; ++i) tone_track(&t, false, 160);
  EXPECT_EQ(t.burst_ms, 0);
  EXPECT_EQ(t.long_ms, 0);
  EXPECT_EQ(t.cycle_pending + t.burst_pending + t.single_pending, 0);
  for (int i = 0; i < tone_history_len; ++i) {
    EXPECT_EQ(t.cycle_on[i], 0);
    EXPECT_EQ(t.burst_hist[i], 0);
  }
}

TEST(ToneTrack, BurstEndArmsTheTestsAndClearsTheLongTone) {
  tone_state t{};
  t.params = tone_default_params;
  tone_track(&t, true, 160);
  EXPECT_EQ(t.long_ms, 20);
  t.long_reported = 1;
  tone_track(&t, true, 160);
  EXPECT_EQ(t.long_ms, 20);  // not followed once reported
  EXPECT_EQ(t.burst_ms, 40);
  tone_track(&t, false, 160);
  EXPECT_EQ(t.long_ms, 0);
  EXPECT_EQ(t.long_reported, 0);
  EXPECT_EQ(t.last_burst_ms, 40);
  EXPECT_EQ(t.burst_ms, 0);
  EXPECT_EQ(t.cycle_pending, 1);
  EXPECT_EQ(t.burst_pending, 1);
  EXPECT_EQ(t.single_pending, 1);
  EXPECT_EQ(t.burst_hist[tone_history_len - 1], 40);
}

// Lengths saturate instead of wrapping on a line that stays quiet for weeks.
TEST(ToneTrack, LengthsStopAtTheTop) {
  tone_state t{};
  t.params = tone_default_params;
  t.gap_ms = INT32_MAX - 5;
  tone_track(&t, false, 160);
  EXPECT_EQ(t.gap_ms, INT32_MAX);
  tone_track(&t, false, INT32_MAX);
  EXPECT_EQ(t.gap_ms, INT32_MAX);
  t.burst_ms = INT32_MAX;
  tone_track(&t, true, 160);
  EXPECT_EQ(t.burst_ms, INT32_MAX);
}

TEST(ToneHistory, PushMovesOnlyTheWindow) {
  struct push_case {
    uint16_t count;
    int window;
  } cases[] = {{1, 1}, {2, 2}, {7, 7}, {15, 15}, {0, 0}, {16, 15}, {65535, 15}};
  for (const push_case &c : cases) {
    int32_t h[tone_history_len];
    for (int i = 0; i < tone_history_len; ++i) h[i] = 100 + i;  // 100 oldest .. 114 newest
    tone_history_push(h, c.count, 999);
    EXPECT_EQ(tone_window(c.count), c.window) << c.count;
    // The newest entry is written whatever the window, even an empty one.
    const int moved = c.window > 0 ? c.window : 1;
    for (int i = 0; i < tone_history_len - moved; ++i) {
      EXPECT_EQ(h[i], 100 + i) << "count " << c.count << " entry " << i << " outside the window";
    }
    for (int i = tone_history_len - c.window; i < tone_history_len - 1; ++i) {
      EXPECT_EQ(h[i], 101 + i) << "count " << c.count << " entry " << i << " moved one older";
    }
    EXPECT_EQ(h[tone_history_len - 1], 999) << c.count;
  }
}

// ---- timing tests ---------------------------------------------------------------------------

// A state whose newest history entries are the given values (newest last).
tone_state with_history(const std::vector<int32_t> &on, const std::vector<int32_t> &off, uint16_t count) {
  tone_state t{};
  t.params = tone_default_params;
  t.params.cycle_count = count;
  t.params.burst_count = count;
  int i = tone_history_len - static_cast<int>(on.size());
  for (int32_t v : on) {
    t.cycle_on[i] = v;
    t.burst_hist[i++] = v;
  }
  i = tone_history_len - static_cast<int>(off.size());
  for (int32_t v : off) t.cycle_off[i++] = v;
  t.cycle_pending = t.burst_pending = t.single_pending = 1;
  return t;
}

TEST(ToneTests, Cycle) {
  struct cycle_case {
    const char *name;
    std::vector<int32_t> on, off;
    uint16_t count;
    bool holds;
  } cases[] = {
      {"500/500", {500, 500}, {500, 500}, 2, true},
      {"20 % either side of the mean", {400, 600}, {500, 500}, 2, true},
      {"a little over 20 %", {399, 601}, {500, 500}, 2, false},
      {"gaps uneven", {500, 500}, {3000, 500}, 2, false},
      {"first burst unseen", {0, 500}, {500, 500}, 2, false},
      {"means at the bounds", {750, 750}, {220, 220}, 2, true},
      {"burst mean over the top", {751, 751}, {500, 500}, 2, false},
      {"gap mean under the bottom", {500, 500}, {219, 219}, 2, false},
      {"count 3 sees the third", {300, 500, 500}, {500, 500, 500}, 3, false},
      {"count 1", {500}, {700}, 1, true},
      {"count 0 compares nothing", {500, 500}, {500, 500}, 0, false},
  };
  for (const cycle_case &c : cases) {
    tone_state t = with_history(c.on, c.off, c.count);
    EXPECT_EQ(cycle_test(&t), c.holds) << c.name;
    t.cycle_pending = 0;
    EXPECT_FALSE(cycle_test(&t)) << c.name << ", not pending";
  }
}

TEST(ToneTests, Bursts) {
  struct burst_case {
    const char *name;
    std::vector<int32_t> on;
    uint16_t count;
    bool holds;
  } cases[] = {
      {"two of 1000", {1000, 1000}, 2, true},
      {"first burst unseen", {0, 1000}, 2, false},
      {"one of three may stray", {600, 1000, 1000}, 3, true},
      {"two of three stray", {600, 1000, 1400}, 3, false},
      {"mean at the bounds", {800, 800}, 2, true},
      {"mean under the bottom", {799, 799}, 2, false},
      {"mean over the top", {2501, 2501}, 2, false},
      {"count 1 takes any burst in range", {2500}, 1, true},
      {"count 0 compares nothing", {1000, 1000}, 0, false},
  };
  for (const burst_case &c : cases) {
    tone_state t = with_history(c.on, {}, c.count);
    EXPECT_EQ(burst_test(&t), c.holds) << c.name;
    t.burst_pending = 0;
    EXPECT_FALSE(burst_test(&t)) << c.name << ", not pending";
  }
}

// Counts above 15 compare the whole history and read nothing beyond it.
TEST(ToneTests, CountsAboveFifteenReadTheWholeHistory) {
  tone_state t = with_history({}, {}, 40);
  for (int i = 0; i < tone_history_len; ++i) {
    t.cycle_on[i] = t.cycle_off[i] = 500;
    t.burst_hist[i] = 1000;
  }
  EXPECT_TRUE(cycle_test(&t));
  EXPECT_TRUE(burst_test(&t));
  t.cycle_on[0] = 100;  // the oldest entry counts
  EXPECT_FALSE(cycle_test(&t));
  t.burst_hist[0] = 100;  // one stray burst of fifteen is allowed...
  EXPECT_TRUE(burst_test(&t));
  t.burst_hist[1] = 100;  // ...two are not
  EXPECT_FALSE(burst_test(&t));
}

TEST(ToneTests, SingleAndLong) {
  struct single_case {
    int32_t ms;
    bool holds;
  } cases[] = {{74, false}, {75, true}, {150, true}, {200, true}, {201, false}, {0, false}};
  for (const single_case &c : cases) {
    tone_state t = with_history({}, {}, 2);
    t.last_burst_ms = c.ms;
    EXPECT_EQ(single_test(&t), c.holds) << c.ms;
    t.single_pending = 0;
    EXPECT_FALSE(single_test(&t)) << c.ms;
  }
  tone_state t{};
  t.params = tone_default_params;
  t.long_ms = 2999;
  EXPECT_FALSE(long_tone_test(&t));
  t.long_ms = 3000;
  EXPECT_TRUE(long_tone_test(&t));
  EXPECT_EQ(t.long_ms, 0);
  EXPECT_EQ(t.long_reported, 1);
}

// The first test that holds gives the result and disarms all three; histories stay.
TEST(ToneTests, OrderAndDisarming) {
  tone_state t = with_history({150, 150}, {500, 500}, 2);
  t.params.cycle_min = 100;
  t.last_burst_ms = 150;  // single would hold too
  EXPECT_EQ(tone_run_tests(&t), tone_result_cycle);
  EXPECT_EQ(t.cycle_pending + t.burst_pending + t.single_pending, 0);
  EXPECT_EQ(tone_run_tests(&t), tone_result_none);
  EXPECT_EQ(t.cycle_on[tone_history_len - 1], 150);

  t = with_history({150, 150}, {500, 500}, 2);
  t.last_burst_ms = 150;
  EXPECT_EQ(tone_run_tests(&t), tone_result_single);

  t = with_history({1000, 1000}, {500, 500}, 2);
  t.long_ms = 3000;
  EXPECT_EQ(tone_run_tests(&t), tone_result_long);
  EXPECT_EQ(t.burst_pending, 0);
  EXPECT_EQ(tone_run_tests(&t), tone_result_none);

  t = with_history({1000, 1000}, {500, 500}, 2);
  EXPECT_EQ(tone_run_tests(&t), tone_result_bursts);

  t = with_history({0, 500}, {500, 500}, 2);  // nothing holds: stays armed
  EXPECT_EQ(tone_run_tests(&t), tone_result_none);
  EXPECT_EQ(t.cycle_pending + t.burst_pending + t.single_pending, 3);
}

// ---- channels on synthesised audio -----------------------------------------------------------

TEST_F(ToneChannel, LongToneOncePerToneAndAgainAfterAGap) {
  synth::track t;
  t.tone(400, level, 3200).silence(1000).tone(400, level, 3000).silence(200);
  const size_t second = calls(3200 + 1000);
  EXPECT_EQ(show(feed(handle, t.pcm())), show({{149, 1}, {second + 149, 1}}));
}

TEST_F(ToneChannel, CadenceAfterAThreeSecondGap) {
  synth::track t;
  t.silence(3000);
  for (int i = 0; i < 5; ++i) t.tone(400, level, 500).silence(500);
  // Burst k starts at call 150 + 50k and ends (first quiet call) 25 calls later. The third
  // burst's first call brings the second gap into the comparison.
  EXPECT_EQ(show(feed(handle, t.pcm())), show({{250, 2}, {275, 2}, {325, 2}, {375, 2}}));
}

TEST_F(ToneChannel, BurstsOfOneSecondEveryFive) {
  synth::track t;
  for (int i = 0; i < 3; ++i) t.tone(450, level, 1000).silence(4000);
  EXPECT_EQ(show(feed(handle, t.pcm())), show({{calls(6000), 4}, {calls(11000), 4}}));
}

TEST_F(ToneChannel, SingleBursts) {
  // 150 ms is seven and a half calls. The half-filled call still counts: its cut-off tone
  // leaks into the neighbouring filters and passes the spread branch. So the burst measures
  // 160 ms and ends at the ninth call.
  synth::track t;
  t.silence(500).tone(400, level, 150).silence(1000);
  EXPECT_EQ(show(feed(handle, t.pcm())), show({{calls(500) + 8, 5}}));
  EXPECT_EQ(state().last_burst_ms, 160);

  synth::track lone;
  lone.silence(3000).tone(400, level, 250).silence(3000);
  EXPECT_EQ(show(feed(handle, lone.pcm())), "");
  EXPECT_EQ(state().last_burst_ms, 260);
}

// The 350 + 440 Hz pair at 300 each is tone: a long one gives result 1.
TEST_F(ToneChannel, DialTonePairIsHeard) {
  synth::track t;
  t.tone_pair(350, 300, 440, 300, 3000);
  EXPECT_EQ(show(feed(handle, t.pcm())), show({{149, 1}}));
  synth::track weak;
  weak.silence(100).tone(400, 200, 4000);
  EXPECT_EQ(show(feed(handle, weak.pcm())), "");
}

TEST_F(ToneChannel, CallsOfOneHundredSamplesCountTwelveMilliseconds) {
  synth::track t;
  t.silence(100);
  const std::vector<int16_t> pcm = t.pcm();  // 800 samples
  EXPECT_EQ(show(feed(handle, pcm, 100)), "");
  EXPECT_EQ(state().gap_ms, 8 * 12);
  EXPECT_EQ(show(feed(handle, pcm, 7)), "");  // 114 calls of 0 ms
  EXPECT_EQ(state().gap_ms, 8 * 12);
}

// n = 0 only runs the tests: pending tests meet parameters changed since the burst ended.
TEST_F(ToneChannel, NewParametersMeetPendingTests) {
  synth::track t;
  t.silence(500).tone(400, level, 260).silence(500);  // 260 ms
  EXPECT_EQ(show(feed(handle, t.pcm())), "");
  tone_params p = tone_default_params;
  p.single_max = 300;
  ASSERT_EQ(tone_info_set(handle, &p), 1);
  EXPECT_EQ(tone_rcv(handle, nullptr, 0), tone_result_single);
  EXPECT_EQ(tone_rcv(handle, nullptr, 0), tone_result_none);
}

// Counts of 0 and above 15 are stored as given and handled without fault.
TEST_F(ToneChannel, OddCountsAreSafe) {
  synth::track t;
  for (int i = 0; i < 20; ++i) t.tone(400, level, 500).silence(500);
  const std::vector<int16_t> pcm = t.pcm();
  tone_params p = tone_default_params;
  p.cycle_count = 0;
  p.burst_count = 0;
  ASSERT_EQ(tone_info_set(handle, &p), 1);
  EXPECT_EQ(tone_param_entry(0).cycle_count, 0);
  EXPECT_EQ(show(feed(handle, pcm)), "");
  p.cycle_count = 1000;
  p.burst_count = 1000;
  ASSERT_EQ(tone_info_set(handle, &p), 1);
  EXPECT_EQ(tone_param_entry(0).cycle_count, 1000);
  const events e = feed(handle, pcm);
  ASSERT_FALSE(e.empty());
  for (const event &x : e) EXPECT_EQ(x.second, tone_result_cycle);
}

// ---- interface ------------------------------------------------------------------------------

bool same(const tone_params &a, const tone_params &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ToneInterface, ParameterTableOutlivesTheChannel) {
  ASSERT_EQ(tone_open(nullptr), 1);
  int32_t h0 = 0, h1 = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &h0), 1);
  ASSERT_EQ(tone_channel_open(nullptr, &h1), 1);
  const tone_params custom = {4000, 600, 300, 3, 2000, 900, 3, 180, 90};
  ASSERT_EQ(tone_info_set(h0, &custom), 1);
  EXPECT_TRUE(same(tone_channel_context(h0)->tone.params, custom));
  EXPECT_TRUE(same(tone_param_entry(0), custom));
  EXPECT_TRUE(same(tone_channel_context(h1)->tone.params, tone_default_params));
  EXPECT_TRUE(same(tone_param_entry(1), tone_default_params));

  ASSERT_EQ(tone_channel_close(h0), 1);
  int32_t again = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &again), 1);
  EXPECT_EQ(again, h0);
  EXPECT_TRUE(same(tone_channel_context(again)->tone.params, custom));

  tone_close(nullptr);  // the table stays
  EXPECT_TRUE(same(tone_param_entry(0), custom));
  ASSERT_EQ(tone_open(nullptr), 1);  // ...until the next open
  EXPECT_TRUE(same(tone_param_entry(0), tone_default_params));
  ASSERT_EQ(tone_channel_open(nullptr, &again), 1);
  EXPECT_TRUE(same(tone_channel_context(again)->tone.params, tone_default_params));
  tone_close(nullptr);
}

// The record is read as nine 16-bit values from wherever the caller keeps it.
TEST(ToneInterface, ParameterRecordLayout) {
  ASSERT_EQ(tone_open(nullptr), 1);
  int32_t h = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &h), 1);
  alignas(4) unsigned char bytes[1 + 18];
  const uint16_t values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::memcpy(bytes + 1, values, sizeof values);
  ASSERT_EQ(tone_info_set(h, reinterpret_cast<const tone_params *>(bytes + 1)), 1);
  const tone_params &p = tone_channel_context(h)->tone.params;
  EXPECT_EQ(p.long_min, 1);
  EXPECT_EQ(p.cycle_max, 2);
  EXPECT_EQ(p.cycle_min, 3);
  EXPECT_EQ(p.cycle_count, 4);
  EXPECT_EQ(p.burst_max, 5);
  EXPECT_EQ(p.burst_min, 6);
  EXPECT_EQ(p.burst_count, 7);
  EXPECT_EQ(p.single_max, 8);
  EXPECT_EQ(p.single_min, 9);
  tone_close(nullptr);
}

TEST(ToneInterface, HandleChecks) {
  ASSERT_EQ(tone_open(nullptr), 1);
  int32_t h = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &h), 1);
  const int16_t quiet[block] = {};
  const tone_params p = tone_default_params;
  for (int32_t bad :
       {SIGVOX_TONE_BASE - 1, SIGVOX_TONE_BASE + SIGVOX_CHANNELS, SIGVOX_DTMF_BASE, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(tone_rcv(bad, quiet, block), -1) << bad;
    EXPECT_EQ(tone_info_set(bad, &p), -1) << bad;
    EXPECT_EQ(tone_channel_close(bad), -1) << bad;
  }
  const int32_t closed = SIGVOX_TONE_BASE + 3;
  EXPECT_EQ(tone_rcv(closed, quiet, block), -2);
  EXPECT_EQ(tone_info_set(closed, &p), -2);
  EXPECT_TRUE(same(tone_param_entry(3), tone_default_params));
  EXPECT_EQ(tone_rcv(h, quiet, block), 0);
  ASSERT_EQ(tone_channel_close(h), 1);
  EXPECT_EQ(tone_rcv(h, quiet, block), -2);
  tone_close(nullptr);
  EXPECT_EQ(tone_rcv(h, quiet, block), -2);
}

// Arguments the library cannot use safely are refused after the handle checks, changing nothing.
TEST(ToneInterface, NullAndNegativeArguments) {
  ASSERT_EQ(tone_open(nullptr), 1);
  EXPECT_EQ(tone_channel_open(nullptr, nullptr), -3);
  EXPECT_EQ(tone_family_open_count(), 0);
  int32_t h = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &h), 1);
  EXPECT_EQ(tone_info_set(h, nullptr), -3);
  EXPECT_EQ(tone_rcv(h, nullptr, block), -3);
  const int16_t quiet[block] = {};
  EXPECT_EQ(tone_rcv(h, quiet, -1), -3);
  EXPECT_EQ(tone_rcv(h, nullptr, 0), 0);
  EXPECT_EQ(tone_channel_context(h)->tone.gap_ms, 0);
  tone_close(nullptr);
}

TEST(ToneInterface, SlotsAndOpenCount) {
  tone_close(nullptr);
  int32_t h = 0;
  EXPECT_EQ(tone_channel_open(nullptr, &h), -1);
  ASSERT_EQ(tone_open(nullptr), 1);
  for (int32_t i = 0; i < SIGVOX_CHANNELS; ++i) {
    ASSERT_EQ(tone_channel_open(nullptr, &h), 1);
    EXPECT_EQ(h, SIGVOX_TONE_BASE + i);
  }
  h = 0;
  EXPECT_EQ(tone_channel_open(nullptr, &h), -2);
  EXPECT_EQ(h, 0);
  ASSERT_EQ(tone_channel_close(SIGVOX_TONE_BASE + 5), 1);
  ASSERT_EQ(tone_channel_open(nullptr, &h), 1);
  EXPECT_EQ(h, SIGVOX_TONE_BASE + 5);

  // Closing an empty slot still lowers the count, so a later open finds no free slot: -5, and
  // the count stays raised.
  ASSERT_EQ(tone_channel_close(SIGVOX_TONE_BASE), 1);
  ASSERT_EQ(tone_channel_close(SIGVOX_TONE_BASE), 1);
  EXPECT_EQ(tone_family_open_count(), 30);
  ASSERT_EQ(tone_channel_open(nullptr, &h), 1);
  EXPECT_EQ(h, SIGVOX_TONE_BASE);
  h = 0;
  EXPECT_EQ(tone_channel_open(nullptr, &h), -5);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(tone_family_open_count(), 32);

  // No memory: -4, count raised all the same.
  ASSERT_EQ(tone_open(nullptr), 1);  // also releases the 32 channels
  channel_context_fail_allocations(true);
  EXPECT_EQ(tone_channel_open(nullptr, &h), -4);
  channel_context_fail_allocations(false);
  EXPECT_EQ(tone_family_open_count(), 1);
  EXPECT_EQ(tone_channel_context(SIGVOX_TONE_BASE), nullptr);
  tone_close(nullptr);
  EXPECT_EQ(tone_family_open_count(), 0);
  EXPECT_EQ(tone_channel_open(nullptr, &h), -1);
}

// Each channel keeps its own detector state.
TEST(ToneInterface, ChannelsAreIndependent) {
  ASSERT_EQ(tone_open(nullptr), 1);
  int32_t a = 0, b = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &a), 1);
  ASSERT_EQ(tone_channel_open(nullptr, &b), 1);
  synth::track t;
  t.silence(500).tone(400, level, 150).silence(500);
  const std::vector<int16_t> burst = t.pcm();
  const std::vector<int16_t> quiet(burst.size(), 0);
  events ea, eb;
  for (size_t at = 0; at + block <= burst.size(); at += block) {
    if (int32_t r = tone_rcv(a, burst.data() + at, block)) ea.emplace_back(at / block, r);
    if (int32_t r = tone_rcv(b, quiet.data() + at, block)) eb.emplace_back(at / block, r);
  }
  EXPECT_EQ(show(ea), show({{calls(500) + 8, 5}}));
  EXPECT_EQ(show(eb), "");
  tone_close(nullptr);
}

}  // namespace

// Release 2.6.0.0's own steps, on its internals: the DTMF burst validation with its hit-count
// history, the thresholds, dtmf_sensitive, the tone decision and parameter table, and a log
// that never switches on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "channel_context.h"
#include "dtmf_detector.h"
#include "dtmf_family.h"
#include "release_2600.h"
#include "sigvox.h"
#include "test_support.h"
#include "tone_detector.h"
#include "tone_family.h"

#ifndef SIGVOX_RELEASE_2600
#error "these tests are built with release 2.6.0.0's switch"
#endif

namespace {

constexpr int N = dtmf_block_len;
constexpr double pi = 3.14159265358979323846;

// ---- the validation's steps on given decisions ---------------------------------------------

// A fresh channel context, and decisions made of chosen energies: the digit's row and column
// at `level`, the other filters at 0.
class Validation : public ::testing::Test {
 protected:
  void SetUp() override { ctx = channel_context_new(); }
  void TearDown() override { channel_context_free(ctx); }
  dtmf_state &s() { return ctx->dtmf; }

  void decide(char digit, float level = 1e10f) {
    static const char table[] = "123A456B789C*0#D";
    const int i = static_cast<int>(std::strchr(table, digit) - table);
    float R[4] = {}, C[4] = {};
    R[i / 4] = level;
    C[i % 4] = level;
    dtmf2600_validate(&s(), digit, R, C, i / 4, i % 4, 0);
  }
  // Decisions without a digit, each the block of a new call (whose scanner grows the gap).
  void nothing(int times = 1, float level = 0.0f) {
    for (int k = 0; k < times; ++k) {
      if (s().tone_on != 0 && s().gap_on != 0) s().gap_samples += dtmf_block_len;
      float R[4] = {level, level, level, level}, C[4] = {level, level, level, level};
      dtmf2600_validate(&s(), 0, R, C, 0, 0, 0);
    }
  }
  void press(char digit, int decisions) {
    for (int k = 0; k < decisions; ++k) decide(digit);
    nothing(3);
  }
  std::string queue() const { return std::string(ctx->dtmf.queue, ctx->dtmf.queue_len); }
  void history(std::initializer_list<int> hits) {
    s().hit_history_count = 0;
    for (int h : hits) s().hit_history[s().hit_history_count++] = static_cast<int8_t>(h);
    s().hit_history_next = static_cast<int8_t>(s().hit_history_count % dtmf2600_history_capacity);
  }

  channel_context *ctx = nullptr;
};

TEST_F(Validation, NeededHitsFromTheHistory) {
  struct row {
    std::vector<int> hits;
    int32_t needed;
  } rows[] = {
      {{}, 2},
      {{9}, 2},
      {{9, 9}, 2},     // fewer than three reported digits: 2
      {{3, 3, 3}, 3},  // a mean below 4 stands as it is
      {{4, 4, 4}, 2},  // from 4 on, less 2
      {{5, 5, 6}, 3},  // the mean in whole decisions: 16 / 3 is 5
      {{8, 8, 8}, 6},
      {{2, 3, 3, 3}, 2},  // 11 / 4 is 2
      {std::vector<int>(20, 30), 28},
  };
  for (const row &r : rows) {
    s().hit_history_count = 0;
    for (int h : r.hits) s().hit_history[s().hit_history_count++] = static_cast<int8_t>(h);
    EXPECT_EQ(dtmf2600_needed_hits(&s()), r.needed) << r.hits.size() << " digits";
  }
  // Confirmation: at least the needed hits, or 5 and more whatever is needed.
  EXPECT_TRUE(dtmf2600_is_confirmed(2, 2));
  EXPECT_FALSE(dtmf2600_is_confirmed(1, 2));
  EXPECT_FALSE(dtmf2600_is_confirmed(4, 18));
  EXPECT_TRUE(dtmf2600_is_confirmed(5, 18));
  EXPECT_TRUE(dtmf2600_is_confirmed(6, 18));
}

// The history keeps the hit counts of the last 20 reported digits.
TEST_F(Validation, HistoryKeepsTheLastTwentyHitCounts) {
  for (int k = 0; k < 20; ++k) press('5', 3);
  EXPECT_EQ(queue(), std::string(20, '5'));
  EXPECT_EQ(s().hit_history_count, 20);
  EXPECT_EQ(dtmf2600_needed_hits(&s()), 3);
  for (int k = 0; k < 20; ++k) press('5', 7);  // all twenty replaced, one by one
  EXPECT_EQ(s().hit_history_count, 20);
  EXPECT_EQ(dtmf2600_needed_hits(&s()), 5);
  EXPECT_EQ(s().queue_len, 40);
}

// Step 1: a decision counts for its candidate only while the candidate's mean high-group
// energy is at most twice the decision's; one that does not count is lost, not a new entry.
TEST_F(Validation, DecisionCountsOnlyNearTheCandidatesMeanEnergy) {
  decide('5', 1e10f);
  decide('5', 5e9f);  // exactly half: counts
  EXPECT_EQ(s().candidates[0].hits, 2);
  decide('5', 3.7e9f);  // mean 7.5e9 > 2 × 3.7e9
  EXPECT_EQ(s().candidates[0].hits, 2);
  EXPECT_EQ(s().candidate_count, 1);
  EXPECT_FLOAT_EQ(s().candidates[0].energy, 1.5e10f);
  // A key whose level falls after its first decision never gets a second hit and is dropped
  // by the gap limit.
  nothing(3);
  EXPECT_EQ(queue(), "5");  // the first press had 2 hits: confirmed, reported at its end
  decide('7', 1e10f);
  for (int k = 0; k < 6; ++k) decide('7', 4e9f);
  EXPECT_EQ(s().candidates[0].hits, 1);
  EXPECT_EQ(s().confirmed, 0);
  nothing(3);
  EXPECT_EQ(s().tone_on, 0);
  EXPECT_EQ(queue(), "5");
}

// Step 3 at every counted decision: the new key is confirmed at its second hit (entry 1, too
// few hits for an early report) and reported early at its third; it becomes the only entry
// and the end of the tone reports it again.
TEST_F(Validation, EarlyReportAtTheThirdHitAndAgainAtTheEnd) {
  decide('1');
  decide('1');
  decide('2');
  decide('2');
  EXPECT_EQ(s().confirmed, 1);
  EXPECT_EQ(queue(), "");
  decide('2');
  EXPECT_EQ(queue(), "2");
  EXPECT_EQ(s().candidate_count, 1);
  EXPECT_EQ(s().candidates[0].digit, '2');
  EXPECT_EQ(s().candidates[0].hits, 3);
  EXPECT_EQ(s().candidates[1].digit, 0);
  decide('2');
  nothing(3);
  EXPECT_EQ(queue(), "22");
  EXPECT_EQ(s().hit_history_count, 2);
  EXPECT_EQ(s().hit_history[0], 3);
  EXPECT_EQ(s().hit_history[1], 4);
}

// The early report names the candidate with the most hits, which need not be the new key,
// and only when it has the needed hits.
TEST_F(Validation, EarlyReportIsTheLeaderWithEnoughHits) {
  for (int k = 0; k < 4; ++k) decide('1');
  for (int k = 0; k < 3; ++k) decide('2');
  EXPECT_EQ(queue(), "1");
  nothing(3);
  EXPECT_EQ(queue(), "12");

  // With the history asking for 6, the new key's early confirmation at 5 reports nothing:
  // the leader (entry 0, 5 hits) has too few, and the end needs 6 too.
  history({8, 8, 8});
  s().queue_len = 0;
  for (int k = 0; k < 5; ++k) decide('1');
  for (int k = 0; k < 5; ++k) decide('2');
  EXPECT_EQ(s().confirmed, 1);
  EXPECT_EQ(s().candidate_count, 1);
  EXPECT_EQ(queue(), "");
  nothing(3);
  EXPECT_EQ(queue(), "");
  EXPECT_EQ(s().tone_on, 0);
}

// A press confirmed by its fifth decision is dropped at its end when the history asks for
// more; with a sixth it is reported.
TEST_F(Validation, ConfirmedAtFiveButShortOfTheHistorysMean) {
  history({8, 8, 8});
  for (int k = 0; k < 4; ++k) decide('5');
  EXPECT_EQ(s().confirmed, 0);
  decide('5');
  EXPECT_EQ(s().confirmed, 1);
  nothing(3);
  EXPECT_EQ(queue(), "");
  EXPECT_EQ(s().tone_on, 0);
  press('5', 6);
  EXPECT_EQ(queue(), "5");
}

// Step 4: the tone has ended when the leader's mean exceeds 8 × this decision's energy at its
// column; decisions with the column still near the mean do not count towards the three.
TEST_F(Validation, ToneEndsByTheLeadersMeanAgainstItsColumn) {
  decide('5', 8e9f);
  decide('5', 8e9f);
  nothing(5, 1.0e9f);  // 8 × 1e9 is not below the mean 8e9
  EXPECT_EQ(s().quiet_blocks, 0);
  EXPECT_EQ(queue(), "");
  nothing(2, 0.99e9f);
  EXPECT_EQ(s().quiet_blocks, 2);
  nothing(1, 0.99e9f);
  EXPECT_EQ(queue(), "5");
  EXPECT_EQ(s().tone_on, 0);
}

// The three decisions of step 4 need not follow one another: one with the column still near
// the mean between them neither counts nor starts the count again, while a decision with the
// digit does start it again.
TEST_F(Validation, ToneEndCountsQuietDecisionsSinceTheLastDigitDecision) {
  decide('5', 8e9f);
  decide('5', 8e9f);
  nothing(1, 0.99e9f);
  nothing(1, 1.0e9f);
  nothing(1, 0.99e9f);
  EXPECT_EQ(s().quiet_blocks, 2);
  EXPECT_EQ(queue(), "");
  decide('5', 8e9f);
  EXPECT_EQ(s().quiet_blocks, 0);
  nothing(2, 0.99e9f);
  nothing(1, 1.0e9f);
  EXPECT_EQ(queue(), "");
  nothing(1, 0.99e9f);
  EXPECT_EQ(queue(), "5");
  EXPECT_EQ(s().tone_on, 0);
}

// Step 5: emptied when the calls since the history started, over its digits plus one,
// exceed 23 (whole numbers: at 24 × (digits + 1) calls).
TEST_F(Validation, HistoryEmptiedAfterItsCalls) {
  dtmf2600_history_tick(&s());  // an empty history does not age
  EXPECT_EQ(s().history_calls, 0);
  press('5', 3);
  for (int k = 0; k < 47; ++k) dtmf2600_history_tick(&s());
  EXPECT_EQ(s().hit_history_count, 1);
  dtmf2600_history_tick(&s());  // 48 / 2 = 24
  EXPECT_EQ(s().hit_history_count, 0);
  EXPECT_EQ(s().history_calls, 0);

  for (int k = 0; k < 3; ++k) press('5', 3);
  for (int k = 0; k < 95; ++k) dtmf2600_history_tick(&s());
  EXPECT_EQ(s().hit_history_count, 3);
  dtmf2600_history_tick(&s());  // 96 / 4 = 24
  EXPECT_EQ(s().hit_history_count, 0);
  // Begun anew by the next report.
  press('5', 4);
  EXPECT_EQ(s().hit_history_count, 1);
  EXPECT_EQ(s().hit_history[0], 4);
}

// ---- through dtmf_rcv ----------------------------------------------------------------------

std::vector<int16_t> sines(double f1, double a1, double f2, double a2, size_t count) {
  std::vector<int16_t> out(count);
  for (size_t t = 0; t < count; ++t) {
    out[t] = static_cast<int16_t>(
        std::lround(a1 * std::sin(2 * pi * f1 * t / 8000.0) + a2 * std::sin(2 * pi * f2 * t / 8000.0)));
  }
  return out;
}

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dtmf_open(nullptr), 1);
    ASSERT_EQ(dtmf_channel_open(nullptr, &handle), 1);
  }
  void TearDown() override { dtmf_close(nullptr); }
  void feed(const std::vector<int16_t> &pcm) {
    for (size_t at = 0; at + N <= pcm.size(); at += N) dtmf_rcv(handle, pcm.data() + at, N);
  }
  dtmf_state &state() { return dtmf_channel_context(handle)->dtmf; }
  int32_t handle = 0;
};

// "Calls" are dtmf_rcv calls with samples: one per call however many decisions it makes
// (a pair that fails the twist test makes three), none for a call without samples.
TEST_F(Channel, HistoryAgesByCallsNotDecisions) {
  feed(sines(770, 8000, 1336, 8000, 4 * N) + std::vector<int16_t>(4 * N, 0));
  ASSERT_EQ(state().hit_history_count, 1);
  const int32_t calls = state().history_calls;
  feed(sines(770, 2000, 1336, 6600, 10 * N));  // status 1: the block and both windows
  EXPECT_EQ(state().history_calls, calls + 10);
  const int16_t none[N] = {};
  dtmf_rcv(handle, none, 0);
  dtmf_rcv(handle, nullptr, N);
  EXPECT_EQ(state().history_calls, calls + 10);
}

TEST_F(Channel, SensitiveSetsOnlyTheSensitivity) {
  struct row {
    int32_t type;
    int32_t sensitivity;
  } rows[] = {{0, 42}, {2, 28}, {3, 11}, {1, 38}, {7, 38}, {-1, 38}};
  for (const row &r : rows) {
    ASSERT_EQ(dtmf_sensitive(handle, r.type), 1);
    EXPECT_EQ(state().sensitivity, r.sensitivity) << r.type;
    EXPECT_EQ(dtmf_channel_context(handle)->dtmf_mode, dtmf_mode_burst) << r.type;
  }
}

// The presence threshold of 600,000,000 in the decision and in the dial-tone check.
TEST(Thresholds, PresenceInTheDecisionAndTheDialToneCheck) {
  const float below[4] = {5.9e8f, 0, 0, 0};
  const float at[4] = {6.0e8f, 0, 0, 0};
  EXPECT_EQ(dtmf_pair_tests(below, at), 0);
  EXPECT_EQ(dtmf_pair_tests(at, below), 0);
  EXPECT_EQ(dtmf_pair_tests(at, at), 4);
  EXPECT_FALSE(dtmf_dial_tone_holds(below, at, 1e12f));
  EXPECT_FALSE(dtmf_dial_tone_holds(at, below, 1e12f));
  EXPECT_TRUE(dtmf_dial_tone_holds(at, at, 2.0e8f));
}

// ---- tone ----------------------------------------------------------------------------------

TEST(ToneDecision, MeanMagnitudeOfTwoHundred) {
  struct row {
    std::vector<int16_t> samples;
    bool tone;
  } rows[] = {
      {{200, -200, 200}, true},   {{200, -200, 199}, false},             // 599 / 3 is 199
      {{-32768, 0}, true},        {{0, 0, 0, 0, 0, 0, 0, 1000}, false},  // 125
      {{0, 0, 0, 0, 1000}, true},                                        // 200
  };
  for (const row &r : rows) {
    EXPECT_EQ(tone2600_block_decision(r.samples.data(), static_cast<int32_t>(r.samples.size())), r.tone);
  }
  EXPECT_FALSE(tone2600_block_decision(rows[0].samples.data(), 0));
  EXPECT_FALSE(tone2600_block_decision(nullptr, 3));
  // The context's filters and block energy are left alone.
  channel_context *ctx = channel_context_new();
  ctx->dtmf.cp_energy = 7.0f;
  EXPECT_TRUE(tone_block_decision(&ctx->dtmf, rows[0].samples.data(), 3));
  EXPECT_EQ(ctx->dtmf.cp_energy, 7.0f);
  channel_context_free(ctx);
}

TEST(ToneInterface, SetChangesTheChannelOnlyAndDefaultsComeBack) {
  ASSERT_EQ(tone_open(nullptr), 1);
  int32_t handle = 0;
  ASSERT_EQ(tone_channel_open(nullptr, &handle), 1);
  EXPECT_EQ(tone_channel_context(handle)->tone.params.cycle_min, 300);
  tone_params p = tone_default_params;
  p.single_max = 300;
  ASSERT_EQ(tone_info_set(handle, &p), 1);
  EXPECT_EQ(tone_channel_context(handle)->tone.params.single_max, 300);
  EXPECT_EQ(tone_param_entry(handle - SIGVOX_TONE_BASE).single_max, 200);
  ASSERT_EQ(tone_channel_close(handle), 1);
  ASSERT_EQ(tone_channel_open(nullptr, &handle), 1);
  EXPECT_EQ(tone_channel_context(handle)->tone.params.single_max, 200);
  tone_close(nullptr);
}

// ---- no log --------------------------------------------------------------------------------

class NoLog : public test_support::scratch_dir {};

TEST_F(NoLog, OpensNeverSwitchItOn) {
  switch_log_on();
  EXPECT_EQ(dtmf_open(nullptr), 1);
  EXPECT_EQ(dbg_enabled.load(), 0);
  EXPECT_EQ(callerid_open(nullptr), 1);
  EXPECT_EQ(dbg_enabled.load(), 0);
  // Even switched on by hand, the writer writes nothing.
  dbg_enabled.store(1);
  signal_dbg_write(3, "a line");
  EXPECT_FALSE(std::filesystem::exists(root_));
  callerid_close(nullptr);
  dtmf_close(nullptr);
}

}  // namespace

// The shared frame: Goertzel filter, channel contexts, handles, and the diagnostic log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "channel_context.h"
#include "goertzel.h"
#include "sigvox.h"
#include "signal_dbg.h"
#include "test_support.h"

using test_support::log_lines;
using test_support::read_file;
namespace fs = std::filesystem;

TEST(Goertzel, CoefficientsAreTruncatedCosinesInQ15) {
  struct row {
    double hz;
    int32_t coef;
  } rows[] = {{350, 63075}, {400, 62328}, {450, 61485}};
  for (const row &r : rows) {
    goertzel_filter f{};
    goertzel_init(&f, r.hz);
    EXPECT_EQ(f.coef, r.coef) << r.hz << " Hz";
    EXPECT_EQ(f.s1, 0);
    EXPECT_EQ(f.s2, 0);
    EXPECT_EQ(f.shift, 0);
  }
}

// A sine of amplitude A at the filter's frequency gives about (N·A/2)² after N samples; at full
// scale the state passes 32768 and renormalises, and the wide products keep the figure right.
TEST(Goertzel, EnergyOfASineUpToFullScale) {
  for (double amplitude : {1000.0, 16000.0, 32767.0}) {
    goertzel_filter f{};
    goertzel_init(&f, 1000.0);
    const int n = 102;
    for (int t = 0; t < n; ++t) {
      goertzel_step(&f, static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * t / 8000.0))));
    }
    const double expected = std::pow(n * amplitude / 2, 2);
    EXPECT_NEAR(goertzel_energy(&f) / expected, 1.0, 0.05) << amplitude;
    if (amplitude > 30000) {
      EXPECT_GT(f.shift, 0);
    }
  }
}

// Minutes of steady tone in one call push the exponent past what a 32-bit shift takes; the input
// is then down to its sign, as it was from an exponent of 15 on.
TEST(Goertzel, ExponentsPastThirtyOneKeepShiftingToTheSign) {
  for (int32_t shift : {15, 31, 32, 40}) {
    for (int16_t x : {int16_t{32767}, int16_t{-32768}, int16_t{-1}}) {
      goertzel_filter f{};
      goertzel_init(&f, 450);
      f.shift = shift;
      goertzel_step(&f, x);
      EXPECT_EQ(f.s1, x < 0 ? -1 : 0) << shift << " " << x;
    }
  }
}

TEST(Goertzel, ResetKeepsTheCoefficient) {
  goertzel_filter f{};
  goertzel_init(&f, 941);
  const int32_t coef = f.coef;
  for (int t = 0; t < 50; ++t) goertzel_step(&f, 30000);
  goertzel_reset(&f);
  EXPECT_EQ(f.s1, 0);
  EXPECT_EQ(f.s2, 0);
  EXPECT_EQ(f.shift, 0);
  EXPECT_EQ(f.coef, coef);
  EXPECT_EQ(goertzel_energy(&f), 0.0f);
}

TEST(ChannelContext, NewContextIsZeroWithTheFilterBankBuilt) {
  channel_context *ctx = channel_context_new();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->dtmf_mode, 0);
  EXPECT_EQ(ctx->dtmf.queue_len, 0);
  EXPECT_EQ(ctx->dtmf.queue[0], '\0');
  EXPECT_EQ(ctx->dtmf.cp[0].coef, 63075);
  EXPECT_EQ(ctx->dtmf.cp[2].coef, 61485);
  EXPECT_EQ(ctx->dtmf.dial450.coef, 61485);
  EXPECT_GT(ctx->dtmf.rows[0].coef, ctx->dtmf.cols[3].coef);
  const tone_state zero{};
  EXPECT_EQ(std::memcmp(&ctx->tone, &zero, sizeof zero), 0);
  for (float v : ctx->dtmf.fir_delay) EXPECT_EQ(v, 0.0f);
  channel_context_free(ctx);

  channel_context_fail_allocations(true);
  EXPECT_EQ(channel_context_new(), nullptr);
  channel_context_fail_allocations(false);
}

// ---- the diagnostic log ----

class Log : public test_support::scratch_dir {};

TEST_F(Log, WithoutTheSwitchFileNothingIsCreated) {
  EXPECT_EQ(dtmf_open(nullptr), 1);
  EXPECT_EQ(dbg_enabled.load(), 0);
  int32_t h = 0;
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_rcv(SIGVOX_DTMF_BASE + 40, nullptr, 0), -1);
  dtmf_close(nullptr);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(Log, FirstLineCreatesTheDayFolderAndTheHourFile) {
  switch_log_on();
  EXPECT_EQ(dtmf_open(nullptr), 1);
  EXPECT_EQ(dbg_enabled.load(), 1);
  int32_t h = 0;
  ASSERT_EQ(dtmf_channel_open(nullptr, &h), 1);
  dtmf_close(nullptr);

  EXPECT_TRUE(fs::is_directory(root_ / "signal_dbg" / "20261230"));
  const fs::path file = hour_file("20261230", "09");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file), "00 09:15:30 dtmf_channel_open: channel 0 be openned successful.\r\n");
}

TEST_F(Log, LinesOfOneHourAppendToWhatTheFileHeld) {
  fs::create_directories(root_ / "signal_dbg" / "20261230");
  { std::ofstream(hour_file("20261230", "09"), std::ios::binary) << "earlier\r\n"; }
  switch_log_on();
  dtmf_open(nullptr);
  signal_dbg_write(99, "one");
  test_support::fixed_now += 60 * 40;  // 09:55:30, same hour
  signal_dbg_write(7, "two");
  EXPECT_EQ(log_lines(hour_file("20261230", "09")),
            (std::vector<std::string>{"earlier", "99 09:15:30 one", "07 09:55:30 two"}));
}

TEST_F(Log, NewHourNewFileNewDayNewFolder) {
  switch_log_on();
  dtmf_open(nullptr);
  test_support::fixed_now = test_support::local_time(2026, 12, 30, 23, 59, 59);
  signal_dbg_write(1, "late");
  test_support::fixed_now = test_support::local_time(2026, 12, 31, 0, 0, 1);
  signal_dbg_write(2, "early");
  EXPECT_EQ(log_lines(hour_file("20261230", "23")), (std::vector<std::string>{"01 23:59:59 late"}));
  EXPECT_EQ(log_lines(hour_file("20261231", "00")), (std::vector<std::string>{"02 00:00:01 early"}));
}

TEST_F(Log, OffWhenTheSwitchFileIsGoneAtTheNextOpen) {
  switch_log_on();
  dtmf_open(nullptr);
  EXPECT_EQ(dbg_enabled.load(), 1);
  fs::remove(dir_ / "signal_dbg.txt");
  dtmf_open(nullptr);
  EXPECT_EQ(dbg_enabled.load(), 0);
  signal_dbg_write(99, "dropped");
  dtmf_close(nullptr);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(Log, LongTextIsCutToFitTheLine) {
  switch_log_on();
  dtmf_open(nullptr);
  const std::string text(400, 'x');
  signal_dbg_write(3, text.c_str());
  signal_dbg_write(-1638, text.c_str());
  const std::vector<std::string> lines = log_lines(hour_file("20261230", "09"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "03 09:15:30 " + std::string(285, 'x'));
  EXPECT_EQ(lines[1], "-1638 09:15:30 " + std::string(282, 'x'));
  EXPECT_EQ(read_file(hour_file("20261230", "09")).size(), 2u * 299);
}

TEST_F(Log, FailuresAreSilentAndDropLinesUntilTheHourChanges) {
  // The hour's file cannot be opened (a folder stands in its place): lines are dropped, the
  // library's results are as ever, and the next hour's file works.
  fs::create_directories(hour_file("20261230", "09"));
  switch_log_on();
  EXPECT_EQ(dtmf_open(nullptr), 1);
  int32_t h = 0;
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), 1);
  EXPECT_EQ(dtmf_rcv(SIGVOX_DTMF_BASE + 40, nullptr, 0), -1);
  test_support::fixed_now += 3600;
  signal_dbg_write(99, "10 o'clock");
  EXPECT_EQ(log_lines(hour_file("20261230", "10")), (std::vector<std::string>{"99 10:15:30 10 o'clock"}));
  dtmf_close(nullptr);

  // A root that is a file: nothing can be made, and nothing breaks.
  signal_dbg_forget();
  const fs::path blocked = dir_ / "blocked";
  { std::ofstream(blocked) << "in the way"; }
  setenv("SIGVOX_LOG_ROOT", blocked.c_str(), 1);
  EXPECT_EQ(dtmf_open(nullptr), 1);
  EXPECT_EQ(dtmf_channel_open(nullptr, &h), 1);
  dtmf_close(nullptr);
  EXPECT_TRUE(fs::is_regular_file(blocked));
}

TEST_F(Log, AClosedFileReopensAtTheNextLine) {
  switch_log_on();
  dtmf_open(nullptr);
  signal_dbg_write(99, "before");
  signal_dbg_close_file();
  signal_dbg_write(99, "after");
  EXPECT_EQ(log_lines(hour_file("20261230", "09")),
            (std::vector<std::string>{"99 09:15:30 before", "99 09:15:30 after"}));
}

// The root may be nested and missing; on Unix systems files are the user's alone.
TEST_F(Log, NestedRootIsCreatedPrivately) {
  root_ = dir_ / "a" / "b";
  setenv("SIGVOX_LOG_ROOT", root_.c_str(), 1);
  switch_log_on();
  dtmf_open(nullptr);
  signal_dbg_write(99, "x");
  const fs::path file = hour_file("20261230", "09");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

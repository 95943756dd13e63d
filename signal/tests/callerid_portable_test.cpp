// Caller-ID receiver and channel interface, judged on synthesised FSK line audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "callerid_family.h"
#include "callerid_receiver.h"
#include "fsk.h"
#include "sigvox.h"
#include "synth.h"
#ifndef _WIN32
#include "test_support.h"
#endif

namespace {

constexpr int N = callerid_block_len;

// ---- signals -----------------------------------------------------------------------------

struct line {
  synth::fsk_tones tones = synth::bell202;
  double amplitude = 3000;
  double offset_hz = 0;
  double noise_rms = 0;
  int seizure_chars = 30;
  size_t mark_samples = 1200;  // 150 ms
};

struct transmission {
  std::vector<int16_t> pcm;
  size_t stop_end = 0;     // sample after the last character's stop bit
  size_t carrier_end = 0;  // sample after the last idle mark
};

// Silence, seizure, mark signal, the characters, two idle marks, silence.
transmission send(const std::vector<uint8_t> &chars, const line &l = line(), size_t lead = 300, size_t tail = 1024) {
  synth::fsk_modulator m(l.tones, l.amplitude, l.offset_hz);
  m.silence(lead).seizure(l.seizure_chars).mark(l.mark_samples).characters(chars);
  transmission t;
  t.stop_end = m.size();
  m.bits(1, 2);
  t.carrier_end = m.size();
  m.silence(tail);
  if (l.noise_rms > 0) m.add_noise(l.noise_rms, 7);
  t.pcm = m.pcm();
  return t;
}

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A number of 10 digits makes the usual 0x04 / 0x12 message: 21 bytes.
const std::vector<uint8_t> sdm21 = synth::callerid_sdm("12301530", "0163296098");
// Multiple-data layout: 13 bytes.
const std::vector<uint8_t> mdm13 = synth::callerid_mdm({{0x01, "12301530"}});

// type, length byte n, then filler up to `total` characters (no checksum logic).
std::vector<uint8_t> raw_message(uint8_t type, uint8_t n, size_t total) {
  std::vector<uint8_t> m = {type, n};
  for (size_t i = 2; i < total; ++i) m.push_back(static_cast<uint8_t>(0x30 + i % 10));
  return m;
}

// ---- receiving ---------------------------------------------------------------------------

struct reception {
  size_t block;  // index of the block in which callerid_rcv returned 1
  std::array<uint8_t, callerid_buffer_size> buffer;
};

std::vector<reception> receive(int32_t handle, const uint8_t *buffer, const std::vector<int16_t> &pcm) {
  std::vector<reception> got;
  for (size_t at = 0; at + N <= pcm.size(); at += N) {
    const int32_t rc = callerid_rcv(handle, pcm.data() + at, N);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    if (rc == 1) {
      reception r{at / N, {}};
      std::memcpy(r.buffer.data(), buffer, r.buffer.size());
      got.push_back(r);
    }
  }
  return got;
}

// The message stands in bytes 0 to size-1, zeros follow up to byte 254.
void expect_message(const reception &r, const std::vector<uint8_t> &message) {
  for (size_t i = 0; i < callerid_count_byte; ++i) {
    const uint8_t want = i < message.size() ? message[i] : 0;
    ASSERT_EQ(r.buffer[i], want) << "byte " << i;
  }
}

// The log checks need the scratch folder, which only the Unix build of these tests makes.
#ifndef _WIN32
using fixture_base = test_support::scratch_dir;
#else
using fixture_base = ::testing::Test;
#endif

// An open family with one channel and its buffer; the log is written under the scratch folder.
class CallerId : public fixture_base {
 protected:
  void SetUp() override {
    fixture_base::SetUp();
    open();
  }
  void TearDown() override {
    callerid_close(nullptr);
    fixture_base::TearDown();
  }
  void open() {
    ASSERT_EQ(callerid_open(nullptr), 1);
    ASSERT_EQ(callerid_channel_open(nullptr, 0, buffer, &handle), 1);
  }
  std::vector<reception> feed(const std::vector<int16_t> &pcm) { return receive(handle, buffer, pcm); }
#ifndef _WIN32
  std::vector<std::string> log() const { return test_support::log_lines(hour_file("20261230", "09")); }
  // Texts of the log lines without channel number and time.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const std::string &l : log()) out.push_back(l.size() > 12 ? l.substr(12) : l);
    return out;
  }
#endif

  uint8_t buffer[callerid_buffer_size];
  int32_t handle = -1;
};

// ---- integer arithmetic ------------------------------------------------------------------

TEST(CallerIdArithmetic, WrapsAndShiftsAreTwosComplement) {
  EXPECT_EQ(wrap16(40000), -25536);
  EXPECT_EQ(wrap16(-32769), 32767);
  EXPECT_EQ(wrap16(0x12345), 0x2345);
  EXPECT_EQ(wrapu16(-1), 0xFFFF);
  EXPECT_EQ(wrap32(0x80000000LL), INT32_MIN);
  EXPECT_EQ(wrap32(0x1FFFFFFFFLL), -1);
  EXPECT_EQ(asr(-1, 16), -1);
  EXPECT_EQ(asr(-65537, 16), -2);
  EXPECT_EQ(asr(INT32_MIN, 31), -1);
  EXPECT_EQ(asr(65535, 16), 0);
}

TEST(CallerIdArithmetic, RunLengthToBits) {
  struct row {
    uint16_t from, to, bits;
  } rows[] = {{4, 10, 1}, {11, 16, 2}, {17, 23, 3}, {24, 30, 4}, {31, 36, 5}, {37, 43, 6}, {63, 63, 9}};
  for (const row &r : rows) {
    for (uint16_t len = r.from; len <= r.to; ++len) EXPECT_EQ(callerid_run_bits(len), r.bits) << len;
  }
}

// ---- demodulator -------------------------------------------------------------------------

TEST(CallerIdDemod, GainControlStepAndCarrierHysteresis) {
  callerid_state s{};
  s.carrier_on_level = callerid_carrier_on;
  s.carrier_off_level = callerid_carrier_off;

  // g = 0x4000, b = ±1000: t = 0x3E800000 after doubling its upper half, a = ±16000,
  // e = (2^29 − 2^28 − 1048576000) >> 16 = −11904.
  for (int16_t b : {1000, -1000}) {
    s.gain = 0x40000000;
    EXPECT_EQ(Fsk_Agc(&s, b), b > 0 ? 16000 : -16000);
    EXPECT_EQ(s.gain, 0x40000000 - 11904 * 256);
    EXPECT_EQ(s.carrier, 1);
  }

  // Without signal the gain word climbs towards 32768; the carrier drops only above 0x6500.
  s.gain = 0;
  s.carrier = 0;
  EXPECT_EQ(Fsk_Agc(&s, 0), 0);
  EXPECT_EQ(s.gain, 8192 * 256);
  EXPECT_EQ(s.carrier, 1);
  int steps = 0;
  while (s.carrier == 1 && steps < 100000) {
    Fsk_Agc(&s, 0);
    ++steps;
    if (s.carrier == 1) {
      ASSERT_LE(s.gain >> 16, callerid_carrier_off);
    }
  }
  EXPECT_GT(s.gain >> 16, callerid_carrier_off);

  // Between the two levels the flag keeps its value, whichever it is.
  for (uint16_t before : {0, 1}) {
    s.gain = 0x6300 << 16;
    s.carrier = before;
    Fsk_Agc(&s, 0);
    EXPECT_EQ(s.carrier, before);
  }
}

TEST(CallerIdDemod, SilenceDecidesMarkAndDoubledSamplesWrap) {
  callerid_state s{};
  uint8_t message[callerid_buffer_size] = {};
  const std::vector<int16_t> quiet(N, 0);
  callerid_block(&s, message, 0, quiet.data());
  EXPECT_EQ(s.level, 1);
  EXPECT_EQ(s.mark_run, N);  // the space run before it was empty
  EXPECT_EQ(s.space_run, 0);
  EXPECT_EQ(s.status, status_receiving);
  EXPECT_EQ(s.carrier_gate, 1);

  std::vector<int16_t> loud(N, 20000);
  loud[N - 1] = -16384;
  loud[N - 2] = 16383;
  callerid_block(&s, message, 0, loud.data());
  EXPECT_EQ(s.bp_hist[0], -32768);
  EXPECT_EQ(s.bp_hist[1], 32766);
  EXPECT_EQ(s.bp_hist[2], -25536);  // 40000 in 16 bits
  EXPECT_EQ(s.sample_ptr, nullptr);
}

// A second model of the demodulator, written straight from the arithmetic rules with other
// means (64-bit values, masks, floor division, a ring of history), to hold the receiver to
// bit-exact results.
struct reference_demod {
  static int64_t s16(int64_t v) { return ((v & 0xFFFF) ^ 0x8000) - 0x8000; }
  static int64_t s32(int64_t v) { return ((v & 0xFFFFFFFFLL) ^ 0x80000000LL) - 0x80000000LL; }
  static int64_t floor_shift(int64_t v, int n) {
    const int64_t d = int64_t{1} << n;
    return v >= 0 ? v / d : -((-v + d - 1) / d);
  }
  static constexpr int64_t bp[31] = {51,   93,    -79,   -204, -11,   -228, -474,  751,   1363, -72, 612,
                                     1415, -4555, -7867, 3105, 12252, 3105, -7867, -4555, 1415, 612, -72,
                                     1363, 751,   -474,  -228, -11,   -204, -79,   93,    51};
  static constexpr int64_t lp[19] = {-250,  -958,  -1899, -2624, -2125, 307,   4721,  10015, 14379, 16064,
                                     14379, 10015, 4721,  307,   -2125, -2624, -1899, -958,  -250};
  int64_t bx[31] = {}, lx[19] = {};
  int bn = 0, ln = 0;  // ring positions of the newest value
  int64_t gain = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  int carrier = 0;

  int step(int64_t sample) {
    bn = (bn + 30) % 31;
    bx[bn] = s16(2 * sample);
    int64_t acc = 0;
    for (int i = 0; i < 31; ++i) acc = s32(acc + bp[i] * bx[(bn + i) % 31]);
    const int64_t b = s16(floor_shift(acc, 16));

    const int64_t g = (gain & 0xFFFFFFFFLL) >> 16;
    int64_t t = s32(g * b * 32);
    t = s32(t + s32(t & 0xFFFF0000LL));
    const int64_t a = s16(floor_shift(t, 16));
    const int64_t abs_t = t == INT32_MIN ? t : (t < 0 ? -t : t);
    const int64_t e = s16(floor_shift(s32((int64_t{0x2000} << 16) - g * 16384 - abs_t), 16));
    gain = s32(gain + e * 256);
    const int64_t g2 = (gain & 0xFFFFFFFFLL) >> 16;
    if (g2 > 0x6500)
      carrier = 0;
    else if (g2 < 0x6100)
      carrier = 1;

    const int64_t y = s16(floor_shift(s32(4096 * x2 + 2317 * x1 + 655 * (a - y2) - 2317 * y1), 12));
    x2 = x1, x1 = a, y2 = y1, y1 = y;
    const int64_t p = s16(floor_shift(a * y, 16));

    ln = (ln + 18) % 19;
    lx[ln] = p;
    int64_t l = 0;
    for (int i = 0; i < 19; ++i) l = s32(l + lp[i] * lx[(ln + i) % 19]);
    return l <= -100 ? 0 : 1;
  }
};

TEST(CallerIdDemod, BitExactAgainstASecondModel) {
  // Quiet, a noisy transmission at both pairs, and one loud enough that doubling wraps.
  synth::fsk_modulator quiet(synth::bell202, 0);
  quiet.silence(2000);
  std::vector<int16_t> pcm = quiet.pcm() + send(sdm21, line(), 0, 0).pcm;
  line loud;
  loud.tones = synth::v23;
  loud.amplitude = 24000;
  loud.noise_rms = 2000;
  pcm = pcm + send(mdm13, loud, 0, 300).pcm;

  callerid_state s{};
  s.carrier_on_level = callerid_carrier_on;
  s.carrier_off_level = callerid_carrier_off;
  reference_demod ref;
  int spaces = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const uint16_t d = Fsk_Demod(&s, wrap16(2 * pcm[i]));
    ASSERT_EQ(d, ref.step(pcm[i])) << "sample " << i;
    ASSERT_EQ(s.gain, ref.gain) << "sample " << i;
    ASSERT_EQ(s.ap_y1, ref.y1) << "sample " << i;
    ASSERT_EQ(s.carrier, ref.carrier) << "sample " << i;
    spaces += d == 0;
  }
  EXPECT_GT(spaces, 1000);
}

TEST(CallerIdDemod, HistoriesKeepTheNewestFirst) {
  callerid_state s{};
  std::vector<int16_t> block(N, 0);
  block[N - 31] = 1000;
  callerid_block(&s, (std::array<uint8_t, 256>{}).data(), 0, block.data());
  for (int i = 0; i < callerid_bp_taps; ++i) EXPECT_EQ(s.bp_hist[i], i == 30 ? 2000 : 0) << i;
}

// With zero input the product is 0, so the low-pass sum comes from the history alone:
// −958·h1 + 307·h5 after the shift.
TEST(CallerIdDemod, SumsAtOrBelowMinus100DecideSpace) {
  struct row {
    int16_t h0, h4;
    int32_t sum;
    uint16_t d;
  } rows[] = {{11, 34, -100, 0}, {-72, -225, -99, 1}, {72, 225, 99, 1}, {0, 0, 0, 1}};
  for (const row &r : rows) {
    callerid_state s{};
    s.lp_hist[0] = r.h0;
    s.lp_hist[4] = r.h4;
    EXPECT_EQ(Fsk_Demod(&s, 0), r.d) << r.sum;
  }
}

// ---- framer ------------------------------------------------------------------------------

// Feeds runs of decisions: {level, samples}, ...
void runs(callerid_state *s, std::initializer_list<std::pair<uint16_t, int>> list) {
  for (const auto &[d, n] : list) {
    for (int i = 0; i < n; ++i) Bit_Slicer(s, d);
  }
}

callerid_state framer_at(uint16_t frame_state) {
  callerid_state s{};
  s.bit_mask = 1;
  s.frame_state = frame_state;
  s.prev_level = 1;
  s.level = 1;
  return s;
}

TEST(CallerIdFramer, AlternatingBitsFrame0x55AndLongRunsReset) {
  callerid_state s = framer_at(0);
  runs(&s, {{1, 40}, {0, 7}});
  EXPECT_EQ(s.frame_state, 0);  // the start bit's run has not ended yet
  runs(&s, {{1, 7}});
  EXPECT_EQ(s.frame_state, 1);
  for (int bit = 1; bit < 9; ++bit) runs(&s, {{static_cast<uint16_t>(bit % 2 == 1 ? 0 : 1), 6}});
  // start 0, data 1 0 1 0 1 0 1 0, stop 1: the stop bit's run ends at the next start bit.
  runs(&s, {{0, 7}});
  EXPECT_EQ(s.char_ready, 1);
  EXPECT_EQ(s.char_latch, 0x55);

  // In the hunt a space run of 11 samples resets; a 3-sample mark inside the pattern is a glitch.
  s = framer_at(1);
  runs(&s, {{0, 7}, {1, 3}, {0, 7}, {1, 1}});
  EXPECT_EQ(s.frame_state, 1);
  EXPECT_EQ(s.bit_count, 2);
  EXPECT_EQ(s.bit_acc, 0);
  runs(&s, {{0, 11}, {1, 1}});
  EXPECT_EQ(s.frame_state, 0);
  EXPECT_EQ(s.bit_count, 0);
  EXPECT_EQ(s.prev_level, 0);
  s = framer_at(1);
  runs(&s, {{0, 7}, {1, 11}, {0, 1}});
  EXPECT_EQ(s.frame_state, 0);
}

TEST(CallerIdFramer, MessageStateCountsLongRunsAndDropsGlitches) {
  // 0x04: start 0, data 0 0 1 0 0 0 0 0, stop 1 → space 3 bits, mark 1, space 5, mark (stop).
  callerid_state s = framer_at(3);
  runs(&s, {{0, 20}, {1, 7}, {0, 33}, {1, 7}, {0, 1}});
  EXPECT_EQ(s.char_ready, 1);
  EXPECT_EQ(s.char_latch, 0x04);

  // A space run of 11 samples is 2 bits here; runs of 3 add nothing.
  s = framer_at(3);
  runs(&s, {{0, 11}, {1, 3}, {0, 3}, {1, 1}});
  EXPECT_EQ(s.bit_count, 2);
  EXPECT_EQ(s.bit_mask, 4);
  EXPECT_EQ(s.frame_state, 3);

  // Mark signal: 129 samples keep waiting, 130 open the message state.
  for (int len : {129, 130}) {
    s = framer_at(2);
    s.prev_level = 0;
    s.level = 0;
    runs(&s, {{0, 7}, {1, len}, {0, 1}});
    EXPECT_EQ(s.frame_state, len >= 130 ? 3 : 2) << len;
  }
}

TEST(CallerIdPhases, TenSeizureCharactersWith0xAAAllowedBetween) {
  callerid_state s{};
  uint8_t message[callerid_buffer_size] = {};
  auto hand = [&](std::initializer_list<int> chars) {
    for (int c : chars) {
      s.char_latch = static_cast<uint16_t>(c);
      s.char_ready = 1;
      Get_Char(&s, message, 0);
    }
  };
  hand({0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0x55, 0x55, 0x55});
  EXPECT_EQ(s.seizure_count, 9);
  EXPECT_EQ(s.phase, phase_wait_seiz);
  hand({0x54});
  EXPECT_EQ(s.seizure_count, 0);
  hand({0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0x55});
  EXPECT_EQ(s.phase, phase_wait_cid);
  EXPECT_EQ(s.frame_state, 2);
  // Remnants wait; the first other character is the type byte.
  hand({0xFF, 0xFD, 0xF5, 0xD5, 0x55, 0xAA});
  EXPECT_EQ(s.phase, phase_wait_cid);
  hand({0x04});
  EXPECT_EQ(s.phase, phase_rcv_body);
  EXPECT_EQ(message[0], 0x04);
  EXPECT_EQ(message[callerid_count_byte], 1);
}

// ---- receiving messages ------------------------------------------------------------------

struct level_case {
  synth::fsk_tones tones;
  double amplitude;
};

class CallerIdLevels : public CallerId, public ::testing::WithParamInterface<level_case> {};

TEST_P(CallerIdLevels, SingleDataMessage) {
  line l;
  l.tones = GetParam().tones;
  l.amplitude = GetParam().amplitude;
  const transmission t = send(sdm21, l);
  const std::vector<reception> got = feed(t.pcm);
  ASSERT_EQ(got.size(), 1u);
  expect_message(got[0], sdm21);
  EXPECT_EQ(got[0].buffer[callerid_count_byte], 21);
  // Complete once the run holding the checksum's stop bit has ended, shortly after the carrier.
  EXPECT_GE(got[0].block, (t.stop_end - 1) / N);
  EXPECT_LE(got[0].block, (t.carrier_end + 48) / N);
}

INSTANTIATE_TEST_SUITE_P(CallerIdTonePairs, CallerIdLevels,
                         ::testing::Values(level_case{synth::bell202, 300}, level_case{synth::bell202, 1000},
                                           level_case{synth::bell202, 5000}, level_case{synth::bell202, 16000},
                                           level_case{synth::v23, 300}, level_case{synth::v23, 1000},
                                           level_case{synth::v23, 5000}, level_case{synth::v23, 16000}),
                         [](const ::testing::TestParamInfo<level_case> &info) {
                           return std::string(info.param.tones.mark_hz == 1200 ? "Bell202" : "V23") + "_peak" +
                                  std::to_string(static_cast<int>(info.param.amplitude));
                         });

TEST_F(CallerId, NoiseAndFrequencyOffset) {
  struct row {
    synth::fsk_tones tones;
    double offset_hz, noise_rms;
  } rows[] = {{synth::bell202, 12, 0}, {synth::bell202, -12, 0}, {synth::v23, 13, 0},
              {synth::v23, -13, 0},    {synth::bell202, 0, 300}, {synth::v23, 8, 300}};
  for (const row &r : rows) {
    line l;
    l.tones = r.tones;
    l.offset_hz = r.offset_hz;
    l.noise_rms = r.noise_rms;  // 3000 peak: about 17 dB signal to noise
    open();
    const std::vector<reception> got = feed(send(sdm21, l).pcm);
    ASSERT_EQ(got.size(), 1u) << r.tones.mark_hz << " " << r.offset_hz << " " << r.noise_rms;
    expect_message(got[0], sdm21);
  }
}

TEST_F(CallerId, TwoMessagesInARowAndTheByteCount) {
  const std::vector<reception> got = feed(send(sdm21).pcm + send(mdm13, line(), 800).pcm);
  ASSERT_EQ(got.size(), 2u);
  expect_message(got[0], sdm21);
  expect_message(got[1], mdm13);
  EXPECT_EQ(got[1].buffer[callerid_count_byte], 34);
  EXPECT_EQ(buffer[callerid_count_byte], 34);
}

TEST_F(CallerId, MarkSignalOf120SamplesLosesTheMessageAnd130KeepIt) {
  for (const synth::fsk_tones tones : {synth::bell202, synth::v23}) {
    for (size_t mark : {120u, 130u}) {
      line l;
      l.tones = tones;
      l.mark_samples = mark;
      open();
      const std::vector<reception> got = feed(send(sdm21, l).pcm);
      EXPECT_EQ(got.size(), mark >= 130 ? 1u : 0u) << tones.mark_hz << " Hz, " << mark;
      if (!got.empty()) expect_message(got[0], sdm21);
    }
  }
}

TEST_F(CallerId, SeizureAndMarkRemnantsBeforeTheTypeAreSkipped) {
  std::vector<uint8_t> chars = {0xD5, 0xF5, 0xFD, 0x55, 0xAA};
  for (uint8_t c : sdm21) chars.push_back(c);
  const std::vector<reception> got = feed(send(chars).pcm);
  ASSERT_EQ(got.size(), 1u);
  expect_message(got[0], sdm21);
}

TEST_F(CallerId, NoSeizureNoMessage) {
  line l;
  l.seizure_chars = 0;
  EXPECT_TRUE(feed(send(sdm21, l).pcm).empty());
  EXPECT_EQ(callerid_channel_state(handle)->phase, phase_wait_seiz);
}

TEST_F(CallerId, LengthByteBoundsTheMessage) {
#ifndef _WIN32
  switch_log_on();
#endif
  struct row {
    uint8_t n;
    size_t stored;
    size_t dumped;
  } rows[] = {{0, 62, 3},   {1, 62, 4},    {2, 62, 5},    {5, 8, 8},     {59, 62, 62},
              {60, 62, 63}, {0x80, 62, 0}, {0x90, 62, 0}, {100, 62, 86}, {127, 62, 86}};
  for (const row &r : rows) {
    const std::vector<uint8_t> sent = raw_message(0x80, r.n, 70);
    open();
    const std::vector<reception> got = feed(send(sent).pcm);
    ASSERT_EQ(got.size(), 1u) << int(r.n);
    expect_message(got[0], std::vector<uint8_t>(sent.begin(), sent.begin() + r.stored));
    EXPECT_EQ(got[0].buffer[callerid_count_byte], r.stored);
#ifndef _WIN32
    // The dump shows bytes 0 to n+2 (none for n+3 ≤ 0), as many as fit whole into one line.
    std::string dump = "callerid_rcv: receive fsk: ";
    for (size_t i = 0; i < r.dumped; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", got[0].buffer[i]);
      dump += hex;
    }
    const std::vector<std::string> lines = log();
    std::string last_dump;
    for (const std::string &line : lines) {
      if (line.find("receive fsk") != std::string::npos) last_dump = line;
    }
    EXPECT_EQ(last_dump, "00 09:15:30 " + dump) << int(r.n);
    EXPECT_LE(last_dump.size() + 2, static_cast<size_t>(signal_dbg_line_size - 1));
#endif
  }
}

TEST_F(CallerId, EndlessCharactersAndNoiseStayInsideTheMessageBytes) {
  // Seizures followed by long runs of arbitrary characters, then loud noise: every message stops
  // at 62 bytes, nothing lands past byte 61, and byte 255 counts every stored byte.
  synth::fsk_modulator m(synth::bell202, 6000);
  synth::noise pick(11);
  for (int burst = 0; burst < 4; ++burst) {
    std::vector<uint8_t> chars;
    for (int i = 0; i < 150; ++i)
      chars.push_back(static_cast<uint8_t>(static_cast<int>(pick.gaussian() * 90.0) & 0xFF));
    m.silence(500).seizure(30).mark(1200).characters(chars);
  }
  synth::fsk_modulator tail(synth::bell202, 0);
  tail.silence(80000).add_noise(9000, 5);
  const std::vector<reception> got = feed(m.pcm() + tail.pcm());
  EXPECT_EQ(got.size(), 4u);
  uint8_t count = 0;
  int longest = 0;
  for (const reception &r : got) {
    const int stored = static_cast<uint8_t>(r.buffer[callerid_count_byte] - count);
    count = r.buffer[callerid_count_byte];
    ASSERT_GE(stored, 1);
    ASSERT_LE(stored, callerid_message_limit);
    longest = std::max(longest, stored);
    for (size_t i = stored; i < callerid_count_byte; ++i) ASSERT_EQ(r.buffer[i], 0) << i;
  }
  EXPECT_EQ(longest, callerid_message_limit);  // at least one length byte let it run to the limit
}

// ---- channel interface -------------------------------------------------------------------

TEST_F(CallerId, ShortAndOddCountsRunWholeBlocksOnly) {
  uint8_t other[callerid_buffer_size];
  int32_t reference = -1;
  ASSERT_EQ(callerid_channel_open(nullptr, 0, other, &reference), 1);
  const std::vector<int16_t> pcm = send(sdm21).pcm;

  // The same first blocks on both channels, then 300 samples here and 256 there.
  ASSERT_EQ(callerid_rcv(handle, pcm.data(), 1280), 0);
  ASSERT_EQ(callerid_rcv(reference, pcm.data(), 1280), 0);
  EXPECT_EQ(callerid_rcv(handle, pcm.data() + 1280, 300), 0);
  EXPECT_EQ(callerid_rcv(reference, pcm.data() + 1280, 256), 0);
  EXPECT_EQ(std::memcmp(callerid_channel_state(handle), callerid_channel_state(reference), sizeof(callerid_state)), 0);

  // 127, 0, negative counts and a null pointer touch nothing.
  unsigned char before[sizeof(callerid_state)];
  std::memcpy(before, callerid_channel_state(handle), sizeof before);
  EXPECT_EQ(callerid_rcv(handle, pcm.data(), 127), 0);
  EXPECT_EQ(callerid_rcv(handle, pcm.data(), 0), 0);
  EXPECT_EQ(callerid_rcv(handle, pcm.data(), -128), 0);
  EXPECT_EQ(callerid_rcv(handle, nullptr, 1280), 0);
  EXPECT_EQ(std::memcmp(before, callerid_channel_state(handle), sizeof before), 0);
}

TEST_F(CallerId, MessageInTheFirstOfThreeBlocksEndsTheCall) {
  uint8_t other[callerid_buffer_size];
  int32_t reference = -1;
  ASSERT_EQ(callerid_channel_open(nullptr, 0, other, &reference), 1);
  const std::vector<int16_t> pcm = send(sdm21).pcm;
  const std::vector<reception> got = receive(reference, other, pcm);
  ASSERT_EQ(got.size(), 1u);
  const size_t k = got[0].block;
  ASSERT_LE((k + 3) * N, pcm.size());

  // The reference channel again from its open, block by block up to the completing block k.
  ASSERT_EQ(callerid_channel_close(reference), 1);
  ASSERT_EQ(callerid_channel_open(nullptr, 0, other, &reference), 1);
  for (size_t b = 0; b <= k; ++b) {
    ASSERT_EQ(callerid_rcv(reference, pcm.data() + b * N, N), b == k ? 1 : 0) << b;
  }

  ASSERT_EQ(callerid_rcv(handle, pcm.data(), static_cast<int32_t>(k * N)), 0);
  EXPECT_EQ(callerid_rcv(handle, pcm.data() + k * N, 3 * N), 1);
  // The same state as the reference: blocks k+1 and k+2 were not run.
  EXPECT_EQ(std::memcmp(callerid_channel_state(handle), callerid_channel_state(reference), sizeof(callerid_state)), 0);
  EXPECT_EQ(std::memcmp(buffer, other, sizeof buffer), 0);
  EXPECT_EQ(callerid_channel_state(handle)->status, status_restart);

  // The next call restarts: bytes 0 to 254 are cleared whatever the application left in them,
  // the count stays, the hunt begins again.
  std::memset(buffer, 0xEE, callerid_count_byte);
  const std::vector<int16_t> quiet(N, 0);
  EXPECT_EQ(callerid_rcv(handle, quiet.data(), N), 0);
  for (size_t i = 0; i < callerid_count_byte; ++i) ASSERT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[callerid_count_byte], 21);
  EXPECT_EQ(callerid_channel_state(handle)->phase, phase_wait_seiz);
  EXPECT_EQ(callerid_channel_state(handle)->status, status_receiving);
}

TEST(CallerIdInterface, SlotsHandlesAndOpenCount) {
  static uint8_t buffers[34][callerid_buffer_size];
  std::memset(buffers, 0xAB, sizeof buffers);
  int32_t h = -7;
  callerid_close(nullptr);
  EXPECT_EQ(callerid_channel_open(nullptr, 0, buffers[0], &h), -1);
  EXPECT_EQ(h, -7);
  EXPECT_EQ(buffers[0][0], 0xAB);

  ASSERT_EQ(callerid_open(nullptr), 1);
  EXPECT_EQ(callerid_channel_open(nullptr, 0, nullptr, &h), -4);
  EXPECT_EQ(callerid_channel_open(nullptr, 0, buffers[0], nullptr), -3);
  EXPECT_EQ(callerid_family_open_count(), 0);
  EXPECT_EQ(buffers[0][0], 0xAB);

  for (int32_t i = 0; i < 32; ++i) {
    ASSERT_EQ(callerid_channel_open(nullptr, i, buffers[i], &h), 1);
    EXPECT_EQ(h, SIGVOX_CALLERID_BASE + i);
    for (uint8_t byte : buffers[i]) ASSERT_EQ(byte, 0);
  }
  EXPECT_EQ(callerid_channel_open(nullptr, 0, buffers[32], &h), -2);

  // Slot 5 comes back; closing a free slot still lowers the count, which can leave the table
  // full under a count below 32: then -5, and the count stays raised.
  EXPECT_EQ(callerid_channel_close(SIGVOX_CALLERID_BASE + 5), 1);
  EXPECT_EQ(callerid_rcv(SIGVOX_CALLERID_BASE + 5, nullptr, 0), -3);
  EXPECT_EQ(callerid_channel_close(SIGVOX_CALLERID_BASE + 5), 1);
  EXPECT_EQ(callerid_family_open_count(), 30);
  ASSERT_EQ(callerid_channel_open(nullptr, 0, buffers[5], &h), 1);
  EXPECT_EQ(h, SIGVOX_CALLERID_BASE + 5);
  h = -7;
  EXPECT_EQ(callerid_channel_open(nullptr, 0, buffers[33], &h), -5);
  EXPECT_EQ(h, -7);
  EXPECT_EQ(buffers[33][0], 0xAB);
  EXPECT_EQ(callerid_family_open_count(), 32);

  for (int32_t handle : {SIGVOX_CALLERID_BASE - 1, SIGVOX_CALLERID_BASE + 32, 0, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(callerid_rcv(handle, nullptr, 0), -1) << handle;
    EXPECT_EQ(callerid_channel_close(handle), -1) << handle;
  }

  // After the family close every handle is empty and channel opens are refused.
  callerid_close(nullptr);
  EXPECT_EQ(callerid_rcv(SIGVOX_CALLERID_BASE, nullptr, 0), -3);
  EXPECT_EQ(callerid_channel_open(nullptr, 0, buffers[0], &h), -1);
  EXPECT_EQ(callerid_family_open_count(), 0);
}

TEST_F(CallerId, ClosedChannelLeavesItsBufferAlone) {
  const std::vector<int16_t> pcm = send(sdm21).pcm;
  ASSERT_EQ(callerid_rcv(handle, pcm.data(), 1024), 0);
  ASSERT_EQ(callerid_channel_close(handle), 1);
  std::memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(callerid_rcv(handle, pcm.data() + 1024, 1024), -3);
  // A family open empties the table without touching the buffers either.
  int32_t again = -1;
  ASSERT_EQ(callerid_channel_open(nullptr, 0, buffer, &again), 1);
  ASSERT_EQ(callerid_open(nullptr), 1);
  std::memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(callerid_rcv(again, pcm.data(), 1024), -3);
  for (uint8_t byte : buffer) ASSERT_EQ(byte, 0x5A);
}

// ---- diagnostic log ----------------------------------------------------------------------
#ifndef _WIN32

TEST_F(CallerId, LogLinesOfAChannelsLife) {
  switch_log_on();
  open();
  const std::vector<reception> got = feed(send(sdm21).pcm + send(mdm13, line(), 800).pcm);
  ASSERT_EQ(got.size(), 2u);
  callerid_rcv(0, nullptr, 0);
  callerid_rcv(SIGVOX_CALLERID_BASE + 3, nullptr, 0);
  callerid_channel_close(SIGVOX_CALLERID_BASE + 40);
  callerid_channel_close(handle);
  uint8_t other[callerid_buffer_size];
  int32_t h;
  callerid_channel_open(nullptr, 0, nullptr, &h);
  callerid_close(nullptr);
  callerid_channel_open(nullptr, 0, other, &h);

  const std::string dump21 =
      "callerid_rcv: receive fsk: 04 12 31 32 33 30 31 35 33 30 30 31 36 33 32 39 36 30 39 38 4f ";
  const std::vector<std::string> want = {
      "99 09:15:30 callerid_open: OK.",
      "00 09:15:30 callerid_channel_open: OK.",
      "00 09:15:30 CallerID: have checked the carrier.",
      "00 09:15:30 Wait_Seiz: have checked the header.",
      "00 09:15:30 Wait_CID: receive the body data ...",
      "00 09:15:30 " + dump21,
      "00 09:15:30 CallerID: have checked the carrier.",
      "00 09:15:30 Wait_Seiz: have checked the header.",
      "00 09:15:30 Wait_CID: receive the body data ...",
      "00 09:15:30 callerid_rcv: receive fsk: 80 0a 01 08 31 32 33 30 31 35 33 30 de ",
      "00 09:15:30 CallerID: have checked the carrier.",  // the restart after the second message
      "-1638 09:15:30 callerid_rcv: error, -1.",
      "03 09:15:30 callerid_rcv: error, -3.",
      "40 09:15:30 callerid_channel_close: error, -1.",
      "00 09:15:30 callerid_channel_close: OK.",
      "99 09:15:30 callerid_channel_open: error, -4.",
      "99 09:15:30 callerid_close: OK.",
      "99 09:15:30 callerid_channel_open: error, -1.",
  };
  // The first open of the fixture ran with the log off.
  EXPECT_EQ(log(), want);
}

TEST_F(CallerId, FamilyCloseEndsTheLogWithItsLineAndClosesTheFile) {
  switch_log_on();
  open();
  callerid_close(nullptr);
  EXPECT_EQ(log_texts().back(), "callerid_close: OK.");
  // A later line reopens the hour's file and appends after what it held.
  signal_dbg_write(7, "later");
  const std::vector<std::string> texts = log_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "callerid_close: OK.");
  EXPECT_EQ(texts.back(), "later");
}

TEST_F(CallerId, LogSwitchOffWritesNothing) {
  open();
  feed(send(sdm21).pcm);
  callerid_close(nullptr);
  EXPECT_FALSE(std::filesystem::exists(root_));
}
#endif

}  // namespace

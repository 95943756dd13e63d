// The same signals through both releases: a table per family of what release 2.6.0.0 hears
// differently, each row with what each release gives, and the signals on which both must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fsk.h"
#include "library_pair.h"
#include "synth.h"

namespace {

namespace fs = std::filesystem;

using pcm = std::vector<int16_t>;

constexpr int dtmf_block = 102;
constexpr int tone_block = 160;
constexpr int callerid_block = 128;
constexpr double pi = 3.14159265358979323846;

pcm operator+(pcm a, const pcm &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

pcm repeat(const pcm &a, int times) {
  pcm out;
  for (int i = 0; i < times; ++i) out = out + a;
  return out;
}

// ---- DTMF ----------------------------------------------------------------------------------

// A key's pair over whole blocks, each tone at the given peak amplitude, so that every block
// makes one decision with the digit.
pcm key(char digit, int blocks, double amplitude = 8000) {
  double low = 0, high = 0;
  synth::dtmf_frequencies(digit, &low, &high);
  pcm out(static_cast<size_t>(blocks) * dtmf_block);
  for (size_t t = 0; t < out.size(); ++t) {
    const double v = amplitude * (std::sin(2 * pi * low * t / 8000.0) + std::sin(2 * pi * high * t / 8000.0));
    out[t] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

pcm quiet(int blocks) { return pcm(static_cast<size_t>(blocks) * dtmf_block, 0); }

// The digits a fresh channel reports, read after every block; `first` gets the block after
// which the first one was waiting.
std::string hear(const sigvox_library &l, const pcm &audio, int32_t type = 1, int *first = nullptr) {
  int32_t handle = -1;
  EXPECT_EQ(l.dtmf_open(nullptr), 1);
  EXPECT_EQ(l.dtmf_channel_open(nullptr, &handle), 1);
  EXPECT_EQ(l.dtmf_sensitive(handle, type), 1);
  std::string got;
  if (first != nullptr) *first = -1;
  for (size_t at = 0; at + dtmf_block <= audio.size(); at += dtmf_block) {
    if (l.dtmf_rcv(handle, audio.data() + at, dtmf_block) > 0) {
      if (first != nullptr && *first < 0) *first = static_cast<int>(at / dtmf_block);
      char buffer[129];
      const int32_t n = l.dtmf_get(handle, buffer, 128);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  l.dtmf_close(nullptr);
  return got;
}

struct dtmf_row {
  const char *what;
  pcm audio;
  const char *current;
  const char *release_2600;
};

TEST(ReleasesDiffer, Dtmf) {
  const pcm press8 = key('5', 8) + quiet(6);
  const dtmf_row rows[] = {
      // The presence threshold: 300 per tone gives energies near 2.3e8, between 8e7 and 6e8.
      {"a clean 5 between the two presence thresholds", key('5', 8, 300) + quiet(6), "5", ""},
      {"a clean 5 above both", key('5', 8, 1000) + quiet(6), "5", "5"},
      // A decision counts for its candidate only while the candidate's mean high-group energy
      // is at most twice the decision's: a key that falls from 8000 to 2500 after its first
      // block stays at one hit and is lost; one that falls to 6000 stays counted.
      {"a level falling too far after the first decision", key('5', 1) + key('5', 7, 2500) + quiet(6), "5", ""},
      {"a level falling within the count test", key('5', 1) + key('5', 7, 6000) + quiet(6), "5", "5"},
      // Another key while the tone lasts: once it has 3 hits (confirmed, not entry 0) the
      // candidate with the most hits is reported at once, and the new key becomes the only
      // entry, which the end of the tone reports again.
      {"two blocks of a key, then another key", key('1', 2) + key('2', 5) + quiet(6), "2", "22"},
      {"four blocks of a key, then three of another", key('1', 4) + key('2', 3) + quiet(6), "1", "12"},
      // After three presses of 8 decisions the history's mean (8) asks for 6 hits: a press of
      // 5 is confirmed (5 always confirms) but dropped at its end.
      {"three presses of eight decisions, then one of five", repeat(press8, 3) + key('5', 5) + quiet(6), "5555", "555"},
      // ... unless a quiet long enough to empty the history comes first: 3 digits held, so
      // more than 23 × 4 calls since the first report.
      {"the same with the history emptied by a long quiet", repeat(press8, 3) + quiet(100) + key('5', 5) + quiet(6),
       "5555", "5555"},
      {"the same with a quiet too short to empty it", repeat(press8, 3) + quiet(40) + key('5', 5) + quiet(6), "5555",
       "555"},
      // Its tone end reports with no comparison to the energies of earlier digits.
      {"a press far weaker than the three before it",
       repeat(key('5', 4, 16000) + quiet(4), 3) + key('5', 4, 1000) + quiet(4), "555", "5555"},
  };
  for (const dtmf_row &r : rows) {
    EXPECT_EQ(hear(current_release(), r.audio), r.current) << r.what;
    EXPECT_EQ(hear(release_2600(), r.audio), r.release_2600) << r.what;
  }
}

// Types 2 and 3 switch the current release to two-block validation, which reports at the
// second block of a key; release 2.6.0.0 stays in burst validation (only the sensitivity
// changes) and reports after the tone, at the third quiet decision.
TEST(ReleasesDiffer, DtmfSensitiveTypes) {
  const pcm audio = key('5', 6) + quiet(6);
  for (int32_t type : {2, 3}) {
    int first = -1;
    EXPECT_EQ(hear(current_release(), audio, type, &first), "5") << type;
    EXPECT_EQ(first, 1) << type;
    EXPECT_EQ(hear(release_2600(), audio, type, &first), "5") << type;
    EXPECT_EQ(first, 8) << type;
  }
  // In burst validation both report at the same block.
  for (int32_t type : {0, 1}) {
    int first_current = -1, first_2600 = -1;
    EXPECT_EQ(hear(current_release(), audio, type, &first_current), "5");
    EXPECT_EQ(hear(release_2600(), audio, type, &first_2600), "5");
    EXPECT_EQ(first_current, 8);
    EXPECT_EQ(first_2600, 8);
  }
}

// ---- tones ---------------------------------------------------------------------------------

// "call:result " for each call of 160 samples that gave a result; params set on the channel
// first when given; with `reopen`, set, then the channel closed and opened again on its slot.
std::string classify(const sigvox_library &l, const pcm &audio, const tone_params *params = nullptr,
                     bool reopen = false) {
  int32_t handle = -1;
  EXPECT_EQ(l.tone_open(nullptr), 1);
  EXPECT_EQ(l.tone_channel_open(nullptr, &handle), 1);
  if (params != nullptr) {
    EXPECT_EQ(l.tone_info_set(handle, params), 1);
  }
  if (reopen) {
    EXPECT_EQ(l.tone_channel_close(handle), 1);
    EXPECT_EQ(l.tone_channel_open(nullptr, &handle), 1);
  }
  std::string out;
  for (size_t at = 0; at + tone_block <= audio.size(); at += tone_block) {
    const int32_t r = l.tone_rcv(handle, audio.data() + at, tone_block);
    if (r != 0) out += std::to_string(at / tone_block) + ":" + std::to_string(r) + " ";
  }
  l.tone_close(nullptr);
  return out;
}

pcm track_pcm(const synth::track &t) { return t.pcm(); }

struct tone_row {
  const char *what;
  pcm audio;
  const tone_params *params;
  bool reopen;
  const char *current;
  const char *release_2600;
};

TEST(ReleasesDiffer, Tone) {
  const tone_params defaults = {3000, 750, 220, 2, 2500, 800, 2, 200, 75};
  tone_params three = defaults;  // cycles of three bursts and gaps, bounds as that release's
  three.cycle_count = 3;
  three.cycle_min = 300;
  tone_params wide = defaults;
  wide.single_max = 300;

  synth::track loud_1k, dc, just_over, short_cadence, stray, single;
  loud_1k.silence(100).tone(1000, 1000, 3500);
  just_over.silence(100).tone(400, 330, 3500);  // mean |x| 210; F short of the floor
  dc.silence(100);
  pcm flat = track_pcm(dc) + pcm(3500 * 8, 300);
  short_cadence.silence(1000);
  for (int i = 0; i < 5; ++i) short_cadence.tone(400, 1000, 250).silence(250);
  // Three cycles of 500 ms, then a burst of 800 ms among them: only one of the three strays.
  stray.silence(3000);
  for (int on : {500, 500, 500, 800, 500}) stray.tone(400, 1000, on).silence(500);
  single.silence(500).tone(400, 1000, 260).silence(500);

  const tone_row rows[] = {
      // Block decision by level: any sound of mean magnitude 200 or more is tone there.
      {"1000 Hz at amplitude 1000, 3.5 s", track_pcm(loud_1k), nullptr, false, "", "154:1 "},
      {"a constant level of 300, 3.5 s", flat, nullptr, false, "", "154:1 "},
      {"400 Hz at amplitude 330, 3.5 s", track_pcm(just_over), nullptr, false, "", "154:1 "},
      // Default cycle_min 300 instead of 220: a 250 ms cadence is no cycle there.
      {"250 ms on, 250 ms off", track_pcm(short_cadence), nullptr, false, "100:2 113:2 138:2 163:2 ", ""},
      // One burst of three may stray from the mean: the 800 ms burst (calls 300 to 340) spoils
      // the cycles ending at 340 and 390 for the current release only.
      {"cycle of three with one burst astray", track_pcm(stray), &three, false, "300:2 ", "300:2 340:2 390:2 "},
      // tone_info_set leaves the slot's table entry alone there.
      {"a 260 ms burst after single_max 300 and a reopen", track_pcm(single), &wide, true, "38:5 ", ""},
      {"a 260 ms burst after single_max 300 without a reopen", track_pcm(single), &wide, false, "38:5 ", "38:5 "},
  };
  for (const tone_row &r : rows) {
    EXPECT_EQ(classify(current_release(), r.audio, r.params, r.reopen), r.current) << r.what;
    EXPECT_EQ(classify(release_2600(), r.audio, r.params, r.reopen), r.release_2600) << r.what;
  }
}

// Outside the four differences both releases classify alike.
TEST(ReleasesAgree, Tone) {
  synth::track busy, dial, bursts, lone;
  busy.silence(3000);
  for (int i = 0; i < 4; ++i) busy.tone(450, 1000, 500).silence(500);
  dial.silence(200).tone_pair(350, 1000, 440, 1000, 4000);
  bursts.silence(2000);
  for (int i = 0; i < 3; ++i) bursts.tone(440, 2000, 1000).silence(4000);
  lone.silence(500).tone(400, 1000, 150).silence(500);
  for (const pcm &audio : {busy.pcm(), dial.pcm(), bursts.pcm(), lone.pcm()}) {
    const std::string current = classify(current_release(), audio);
    EXPECT_NE(current, "");
    EXPECT_EQ(classify(release_2600(), audio), current);
  }
}

// ---- caller ID -----------------------------------------------------------------------------

// The message buffers a fresh channel hands over, in 128-sample calls.
std::vector<std::array<uint8_t, 256>> receive(const sigvox_library &l, const pcm &audio) {
  std::vector<std::array<uint8_t, 256>> got;
  uint8_t buffer[256];
  int32_t handle = -1;
  EXPECT_EQ(l.callerid_open(nullptr), 1);
  EXPECT_EQ(l.callerid_channel_open(nullptr, 0, buffer, &handle), 1);
  for (size_t at = 0; at + callerid_block <= audio.size(); at += callerid_block) {
    if (l.callerid_rcv(handle, audio.data() + at, callerid_block) == 1) {
      got.emplace_back();
      std::memcpy(got.back().data(), buffer, sizeof buffer);
    }
  }
  l.callerid_close(nullptr);
  return got;
}

const std::vector<uint8_t> sdm = synth::callerid_sdm("12301530", "0163296098");

pcm transmission(const std::vector<uint8_t> &message, size_t mark, synth::fsk_tones tones = synth::bell202) {
  synth::fsk_modulator m(tones, 3000);
  m.silence(300).seizure(30).mark(mark).characters(message).bits(1, 2).silence(1024);
  return m.pcm();
}

// The shortest mark signal (in samples) after which the message is received.
size_t shortest_mark(const sigvox_library &l, synth::fsk_tones tones) {
  for (size_t mark = 100; mark <= 300; ++mark) {
    if (receive(l, transmission(sdm, mark, tones)).size() == 1) return mark;
  }
  return 0;
}

// The mark run that ends the mark wait is 200 samples there instead of 130: the shortest
// mark signal that keeps the message is 70 samples longer, the run being the signal plus the
// last seizure character's stop bit.
TEST(ReleasesDiffer, CallerIdMarkRun) {
  for (const synth::fsk_tones tones : {synth::bell202, synth::v23}) {
    const size_t current = shortest_mark(current_release(), tones);
    const size_t old = shortest_mark(release_2600(), tones);
    ASSERT_GT(current, 100u);
    EXPECT_LE(current, 130u);
    EXPECT_EQ(old, current + 70) << tones.mark_hz << " Hz";
    // Just under and just over the run of 200 samples.
    EXPECT_EQ(receive(release_2600(), transmission(sdm, old - 1, tones)).size(), 0u);
    EXPECT_EQ(receive(release_2600(), transmission(sdm, old, tones)).size(), 1u);
    EXPECT_EQ(receive(current_release(), transmission(sdm, old - 1, tones)).size(), 1u);
  }
}

// With a long mark signal both hand over the same bytes, message after message.
TEST(ReleasesAgree, CallerIdWithALongMark) {
  const std::vector<uint8_t> mdm = synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}});
  for (const synth::fsk_tones tones : {synth::bell202, synth::v23}) {
    const pcm audio = transmission(sdm, 1200, tones) + transmission(mdm, 600, tones);
    const auto current = receive(current_release(), audio);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(std::memcmp(current[0].data(), sdm.data(), sdm.size()), 0);
    EXPECT_EQ(std::memcmp(current[1].data(), mdm.data(), mdm.size()), 0);
    EXPECT_EQ(receive(release_2600(), audio), current);
  }
}

// ---- the log -------------------------------------------------------------------------------

// A folder of its own as the current directory, with the switch file in it and the log root
// below it.
class SwitchFilePresent : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sigvox-releases-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    std::ofstream(dir_ / "signal_dbg.txt") << "\n";
    setenv("SIGVOX_LOG_ROOT", (dir_ / "root").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SIGVOX_LOG_ROOT");
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Every family opened, used and closed, with failures that the current release logs.
  void use_every_family(const sigvox_library &l) {
    int32_t handle = -1;
    l.dtmf_open(nullptr);
    l.dtmf_channel_open(nullptr, &handle);
    const pcm digit = key('5', 4) + quiet(4);
    for (size_t at = 0; at + dtmf_block <= digit.size(); at += dtmf_block)
      l.dtmf_rcv(handle, digit.data() + at, dtmf_block);
    l.dtmf_rcv(SIGVOX_DTMF_BASE + SIGVOX_CHANNELS, digit.data(), dtmf_block);
    l.dtmf_close(nullptr);
    l.tone_open(nullptr);
    l.tone_channel_open(nullptr, &handle);
    l.tone_rcv(handle, digit.data(), tone_block);
    l.tone_close(nullptr);
    uint8_t buffer[256];
    l.callerid_open(nullptr);
    l.callerid_channel_open(nullptr, 0, buffer, &handle);
    const pcm fsk = transmission(sdm, 1200);
    for (size_t at = 0; at + callerid_block <= fsk.size(); at += callerid_block) {
      l.callerid_rcv(handle, fsk.data() + at, callerid_block);
    }
    l.callerid_rcv(0, fsk.data(), callerid_block);
    l.callerid_channel_close(handle);
    l.callerid_close(nullptr);
  }
  bool anything_logged() const {
    std::error_code ec;
    return fs::exists(dir_ / "root", ec);
  }
  fs::path dir_, old_cwd_;
};

TEST_F(SwitchFilePresent, ReleaseWritesNoLogLineAtAll) {
  use_every_family(release_2600());
  EXPECT_FALSE(anything_logged());
  // The same calls make the current release write its log.
  use_every_family(current_release());
  EXPECT_TRUE(anything_logged());
  // Opened again after the current release has switched its log on: still nothing there.
  fs::remove_all(dir_ / "root");
  use_every_family(release_2600());
  EXPECT_FALSE(anything_logged());
}

}  // namespace

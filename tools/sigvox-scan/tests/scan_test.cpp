// sigvox-scan's reading and scanning: known calls written by the test in the formats, rates
// and channel layouts of real archives give the events of their 8000 Hz mono original at the
// same times within a block; the resampler keeps time; the pictures show a mark per event.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "callerid_fields.h"
#include "plot.h"
#include "recording.h"
#include "scanner.h"
#include "test_calls.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test program run.
const fs::path &work() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("sigvox-scan-test-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

class scan_env : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const scan_module *m : scan_modules()) options.families.push_back(m);
    std::string error;
    ASSERT_TRUE(scan_families_open(options, &error)) << error;
  }
  void TearDown() override {
    scan_families_close(options);
    plot_release();
    std::error_code ec;
    fs::remove_all(work(), ec);
  }
  scan_options options;
};
scan_env *env = nullptr;
[[maybe_unused]] const auto *registered_env = ::testing::AddGlobalTestEnvironment(env = new scan_env);

// The detector block of each family: how far apart the same event may lie in two recordings.
uint64_t block_of(const std::string &family) {
  if (family == "dtmf") return 102;
  if (family == "tone") return 160;
  return 128;
}

std::string describe(const scan_events &events) {
  std::string out;
  for (const scan_event &e : events) {
    out += "  " + std::to_string(e.sample) + " " + e.family + " " + e.text.back() + "\n";
  }
  return out;
}

// Events of `got` against those of the original: the same events in the same order, each
// within one of its family's blocks of the original's time.
void expect_same_events(const scan_events &want, const scan_events &got, const std::string &what) {
  ASSERT_EQ(want.size(), got.size()) << what << "\nwanted:\n" << describe(want) << "got:\n" << describe(got);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].family, std::string(got[i].family)) << what << " event " << i;
    EXPECT_EQ(want[i].text, got[i].text) << what << " event " << i;
    const uint64_t a = want[i].sample, b = got[i].sample;
    EXPECT_LE(a > b ? a - b : b - a, block_of(want[i].family))
        << what << " event " << i << " (" << want[i].text.back() << ") at " << b << ", original " << a;
  }
}

const std::vector<test_calls::call> &calls() {
  static const std::vector<test_calls::call> c = {test_calls::call_a(), test_calls::call_b()};
  return c;
}

// The 8000 Hz mono original of each call, scanned once.
const scan_events &original(size_t call) {
  static std::map<size_t, scan_events> done;
  auto it = done.find(call);
  if (it != done.end()) return it->second;
  const std::string path = (work() / ("original-" + std::to_string(call) + ".wav")).string();
  std::string error;
  EXPECT_TRUE(test_calls::write_recording(path, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {calls()[call].render(8000, 7)},
                                          &error))
      << error;
  line_slots slots;
  const file_result r = scan_file(path, env->options, &slots);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.lines.size(), 1u);
  return done[call] = r.lines.empty() ? scan_events{} : r.lines[0].events;
}

struct layout {
  const char *name;
  int rate;
  int format;
  int channels;  // 1: call A; 2: call A left, call B right
};

void PrintTo(const layout &l, std::ostream *os) { *os << l.name; }

class formats : public ::testing::TestWithParam<layout> {};

TEST_P(formats, give_the_events_of_the_original) {
  const layout &l = GetParam();
  SF_INFO want{};
  want.samplerate = l.rate;
  want.channels = l.channels;
  want.format = l.format;
  if (!sf_format_check(&want)) {
    GTEST_SKIP() << "this libsndfile does not write " << l.name;
  }
  std::vector<std::vector<float>> channels;
  for (int c = 0; c < l.channels; ++c) channels.push_back(calls()[static_cast<size_t>(c)].render(l.rate, 11 + c));
  const std::string path = (work() / l.name).string();
  std::string error;
  ASSERT_TRUE(test_calls::write_recording(path, l.rate, l.format, channels, &error)) << error;

  line_slots slots;
  const file_result r = scan_file(path, env->options, &slots);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.rate, l.rate);
  ASSERT_EQ(r.lines.size(), static_cast<size_t>(l.channels));
  for (int c = 0; c < l.channels; ++c) {
    EXPECT_EQ(r.lines[static_cast<size_t>(c)].channel, c + 1);
    expect_same_events(original(static_cast<size_t>(c)), r.lines[static_cast<size_t>(c)].events,
                       std::string(l.name) + " channel " + std::to_string(c + 1));
    // The line is as long as the call, whatever the rate.
    EXPECT_NEAR(static_cast<double>(r.lines[static_cast<size_t>(c)].samples) / 8000.0, r.seconds, 1e-9);
  }
  EXPECT_NEAR(r.seconds, std::max(calls()[0].seconds(), l.channels > 1 ? calls()[1].seconds() : 0.0), 0.06);

  // --channel 2 of a stereo recording is call B alone.
  if (l.channels == 2) {
    scan_options one = env->options;
    one.channel = 2;
    const file_result r2 = scan_file(path, one, &slots);
    ASSERT_EQ(r2.lines.size(), 1u);
    EXPECT_EQ(r2.lines[0].channel, 2);
    expect_same_events(original(1), r2.lines[0].events, std::string(l.name) + " --channel 2");
  }
}

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
INSTANTIATE_TEST_SUITE_P(recordings, formats,
                         ::testing::Values(layout{"wav_8k_alaw.wav", 8000, SF_FORMAT_WAV | SF_FORMAT_ALAW, 1},
                                           layout{"wav_16k.wav", 16000, wav16, 1},
                                           layout{"wav_44k.wav", 44100, wav16, 1},
                                           layout{"wav_44k_float.wav", 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
                                           layout{"wav_8k_stereo.wav", 8000, wav16, 2},
                                           layout{"wav_16k_stereo.wav", 16000, wav16, 2},
                                           layout{"wav_44k_stereo.wav", 44100, wav16, 2},
                                           layout{"flac_16k.flac", 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1},
                                           layout{"flac_44k_stereo.flac", 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
                                           layout{"vorbis_44k.ogg", 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1},
                                           layout{"vorbis_16k_stereo.ogg", 16000, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2},
                                           layout{"opus_16k.opus", 16000, SF_FORMAT_OGG | SF_FORMAT_OPUS, 1},
                                           layout{"mp3_44k.mp3", 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1}),
                         [](const ::testing::TestParamInfo<layout> &info) {
                           std::string n = info.param.name;
                           for (char &c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// A click at exactly one second comes out of the resampler at sample 8000, and the length of
// the recording is kept, at rates above, below and off 8000 Hz.
TEST(resampling, keeps_time) {
  for (int rate : {11025, 16000, 22050, 44100, 48000, 96000}) {
    std::vector<float> s(static_cast<size_t>(rate) * 3, 0.0f);
    s[static_cast<size_t>(rate)] = 0.9f;
    const std::string path = (work() / ("click-" + std::to_string(rate) + ".wav")).string();
    std::string error;
    ASSERT_TRUE(test_calls::write_recording(path, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {s}, &error)) << error;
    recording rec;
    ASSERT_TRUE(rec.open(path, &error)) << error;
    std::vector<int16_t> all;
    std::vector<std::vector<int16_t>> chunk;
    while (rec.read(&chunk, &error)) all.insert(all.end(), chunk[0].begin(), chunk[0].end());
    ASSERT_EQ(error, "");
    EXPECT_NEAR(static_cast<double>(all.size()), 24000.0, 1.0) << rate << " Hz";
    size_t peak = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (std::abs(all[i]) > std::abs(all[peak])) peak = i;
    }
    EXPECT_EQ(peak, 8000u) << rate << " Hz";
  }
}

TEST(recordings, that_cannot_be_read_say_why) {
  const std::string missing = (work() / "none.wav").string();
  const std::string text = (work() / "notes.wav").string();
  std::FILE *f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a recording\n", f);
  std::fclose(f);
  line_slots slots;
  for (const std::string &p : {missing, text}) {
    const file_result r = scan_file(p, env->options, &slots);
    EXPECT_EQ(r.error.rfind("cannot read " + p + ": ", 0), 0u) << r.error;
    EXPECT_TRUE(r.lines.empty());
  }
}

// More lines than the library has channels: scanned in passes, every line still whole.
TEST(recordings, with_more_channels_than_the_library_has) {
  const std::vector<float> a = calls()[0].render(8000, 3);
  std::vector<std::vector<float>> channels(5, a);
  const std::string path = (work() / "five.wav").string();
  std::string error;
  ASSERT_TRUE(test_calls::write_recording(path, 8000, wav16, channels, &error)) << error;
  line_slots two(2);
  const file_result r = scan_file(path, env->options, &two);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.lines.size(), 5u);
  for (size_t c = 0; c < 5; ++c) {
    EXPECT_EQ(r.lines[c].channel, static_cast<int>(c + 1));
    EXPECT_EQ(r.lines[c].events.size(), r.lines[0].events.size());
  }
}

// The PNG of a stereo recording: its size, and each event's mark in its family's colour at
// its place in its line's panel.
TEST(plot, marks_every_event_where_it_was_reported) {
  const std::string path = (work() / "plot.wav").string();
  std::string error;
  ASSERT_TRUE(test_calls::write_recording(path, 16000, wav16,
                                          {calls()[0].render(16000, 1), calls()[1].render(16000, 2)}, &error))
      << error;
  scan_options options = env->options;
  options.level = true;
  options.plot = (work() / "plot.png").string();
  line_slots slots;
  const file_result r = scan_file(path, options, &slots);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.plot, options.plot);

  // A second scan keeps the levels to look at the marks against.
  scan_options keep = env->options;
  keep.level = true;
  const file_result levels = scan_file(path, keep, &slots);
  cairo_surface_t *png = cairo_image_surface_create_from_png(options.plot.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), plot_width);
  EXPECT_EQ(cairo_image_surface_get_height(png), plot_height(2));
  cairo_surface_flush(png);
  const unsigned char *pixels = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  size_t marks = 0;
  for (size_t l = 0; l < levels.lines.size(); ++l) {
    const line_result &line = levels.lines[l];
    EXPECT_EQ(line.level_db.size(), (line.samples + level_block - 1) / level_block);
    // Just above the panel's bottom edge, where the level of a quiet line leaves the mark bare.
    const int y = plot_margin_top + static_cast<int>(l + 1) * plot_line_height - 22;
    for (const scan_event &e : line.events) {
      const int x = static_cast<int>(std::round(plot_x(e.sample, line.samples)));
      const uint32_t want = plot_colour(e.family);
      const uint32_t px = *reinterpret_cast<const uint32_t *>(pixels + y * stride + x * 4) & 0xFFFFFF;
      bool found = px == want;
      for (int dx = -1; dx <= 1 && !found; ++dx) {
        found = (*reinterpret_cast<const uint32_t *>(pixels + y * stride + (x + dx) * 4) & 0xFFFFFF) == want;
      }
      EXPECT_TRUE(found) << e.family << " at " << e.sample << ": pixel " << std::hex << px;
      marks += found;
    }
  }
  EXPECT_GT(marks, 20u);
  cairo_surface_destroy(png);

  std::string bad;
  EXPECT_FALSE(plot_write(r, (work() / "no-such-folder" / "p.svg").string(), &bad));
  EXPECT_NE(bad.find("cannot write the picture"), std::string::npos) << bad;
}

TEST(plot, names_in_a_batch) {
  EXPECT_EQ(plot_name("out/p.svg", 0, 1, "a/call.wav"), "out/p.svg");
  EXPECT_EQ(plot_name("out/p.svg", 0, 12, "a/call.wav"), "out/p-01-call.svg");
  EXPECT_EQ(plot_name("p.png", 11, 12, "b/x.y.flac"), "p-12-x.y.png");
  EXPECT_TRUE(plot_kind_known("A.SVG"));
  EXPECT_FALSE(plot_kind_known("a.pdf"));
}

// The fields of a caller-ID message one by one, beside the line that zqrec and the text
// output print for it.
TEST(callerid, fields_one_by_one) {
  struct row {
    std::vector<uint8_t> message;
    std::vector<std::pair<std::string, std::string>> fields;
    int checksum;
    const char *line;
  };
  auto mdm = synth::callerid_mdm({{0x01, "12301530"}, {0x04, "P"}, {0x07, "A\\B"}, {0x03, "x"}});
  auto sdm = synth::callerid_sdm("0102030", "O");  // a date one digit short
  auto bad = synth::callerid_sdm("01020304", "555");
  bad.back() ^= 1;
  const std::vector<row> rows = {
      {mdm,
       {{"layout", "MDM"},
        {"date", "12-30 15:30"},
        {"number_absent", "private"},
        {"name", "A\\x5cB"},
        {"parameter_0x03", "x"}},
       1,
       "MDM date 12-30 15:30, number private, name \"A\\x5cB\", parameter 0x03 \"x\"; checksum ok"},
      {sdm,
       {{"layout", "SDM"}, {"date", "0102030O"}, {"number", ""}},
       1,
       "SDM date \"0102030O\", number ; checksum ok"},
      {bad,
       {{"layout", "SDM"}, {"date", "01-02 03:04"}, {"number", "555"}},
       0,
       "SDM date 01-02 03:04, number 555; checksum BAD"},
      {{0x80, 0x05, 0x02, 0x09, 0x31}, {{"problem", "length byte 5 does not fit the 5 bytes received"}}, -1, nullptr},
      {{0x80, 0x03, 0x02, 0x09, 0x31, 0x41},
       {{"layout", "MDM"}, {"problem", "parameter 0x02 runs past the message"}},
       1,
       nullptr},
  };
  for (const row &r : rows) {
    const callerid_decoded d = callerid_decode(r.message.data(), static_cast<int>(r.message.size()));
    EXPECT_EQ(d.fields, r.fields);
    EXPECT_EQ(d.checksum, r.checksum);
    if (r.line) {
      EXPECT_EQ(callerid_fields(r.message.data(), static_cast<int>(r.message.size())), r.line);
    }
  }
}

}  // namespace

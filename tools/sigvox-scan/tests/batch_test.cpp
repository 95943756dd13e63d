// sigvox-scan's batches: recordings scanned on several threads come back in the batch's order
// with the same results as on one thread, failures in their places.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scanner.h"
#include "test_calls.h"

namespace {

namespace fs = std::filesystem;

// One delivered result flattened to plain values, so that runs with different thread counts can be
// compared with ==.
struct seen {
  size_t index;
  std::string path;
  std::string error;
  std::vector<std::string> events;  // channel, sample, family, text
};

// Runs one batch and keeps the results in the order they were delivered. Both callbacks run in
// this calling thread, so they change out and ticks without a lock.
std::vector<seen> run(const std::vector<std::string> &paths, const scan_options &options, unsigned jobs) {
  std::vector<seen> out;
  size_t ticks = 0;
  scan_batch(
      paths, options, jobs,
      [&](size_t i, file_result &r) {
        seen s{i, r.path, r.error, {}};
        for (const line_result &l : r.lines) {
          for (const scan_event &e : l.events) {
            s.events.push_back(std::to_string(l.channel) + " " + std::to_string(e.sample) + " " + e.family + " " +
                               e.text.back());
          }
          // Closing lines go into the same list after the line's events, so comparing the lists
          // covers both.
          for (const std::string &m : l.summaries) s.events.push_back(m);
        }
        out.push_back(std::move(s));
      },
      [&](const batch_progress &p) {
        EXPECT_LE(p.done, p.count);
        ++ticks;
      });
  // Asks for at least one tick per recording, failed ones included.
  EXPECT_GE(ticks, paths.size());
  return out;
}

TEST(batch, in_order_with_failures_in_place_whatever_the_threads) {
  const fs::path dir = fs::temp_directory_path() / ("sigvox-scan-batch-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Short calls: a few digits and a caller-ID message, on one or two channels.
  test_calls::call a;
  a.silence(300).dial("147", 80, 120).silence(300).caller_id(synth::callerid_sdm("01020304", "5550100")).silence(300);
  test_calls::call b;
  b.silence(200).dial("*0#", 90, 130).silence(400);
  std::vector<std::string> paths;
  std::string error;
  for (int i = 0; i < 10; ++i) {
    const std::string p = (dir / ("call-" + std::to_string(i) + ".wav")).string();
    const int rate = i % 3 == 0 ? 8000 : i % 3 == 1 ? 16000 : 44100;
    // Odd i gives call a, even i call b, and every fourth recording gets call a as a second
    // channel: i = 4 is 16000 Hz with b on channel 1 and a on channel 2. The seeds are fixed.
    std::vector<std::vector<float>> ch = {(i % 2 ? a : b).render(rate, static_cast<uint32_t>(i))};
    if (i % 4 == 0) ch.push_back(a.render(rate, 99));
    ASSERT_TRUE(test_calls::write_recording(p, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, ch, &error)) << error;
    paths.push_back(p);
  }
  paths.insert(paths.begin() + 3, (dir / "missing.wav").string());
  const std::string text = (dir / "notes.wav").string();
  std::FILE *f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a recording\n", f);
  std::fclose(f);
  // Inserted after the missing file and behind it, so that one stays at 3 and this one lands at 7;
  // the final loop relies on both places.
  paths.insert(paths.begin() + 7, text);

  scan_options options;
  for (const scan_module *m : scan_modules()) options.families.push_back(m);
  // The families stay open across both runs, since scan_batch expects its caller to have opened
  // them.
  ASSERT_TRUE(scan_families_open(options, &error)) << error;
  const std::vector<seen> one = run(paths, options, 1);
  const std::vector<seen> eight = run(paths, options, 8);
  scan_families_close(options);
  fs::remove_all(dir);

  // The sizes must match before the loop indexes both vectors by i.
  ASSERT_EQ(one.size(), paths.size());
  ASSERT_EQ(eight.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(one[i].index, i);
    EXPECT_EQ(eight[i].index, i);
    EXPECT_EQ(one[i].path, paths[i]);
    EXPECT_EQ(eight[i].path, paths[i]);
    EXPECT_EQ(one[i].error, eight[i].error) << paths[i];
    EXPECT_EQ(one[i].events, eight[i].events) << paths[i];
    const bool broken = i == 3 || i == 7;
    EXPECT_EQ(!one[i].error.empty(), broken) << paths[i] << ": " << one[i].error;
    if (!broken) {
      // The list also holds closing lines, so six is a floor for events and summaries together.
      EXPECT_GE(one[i].events.size(), 3u + 3u) << paths[i];
    }
  }
}

}  // namespace

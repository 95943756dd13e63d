// Channels of one family fed from threads of their own, while other threads open and close
// channels and the log is on: each thread hears its own digits, and the log's lines stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sigvox.h"
#include "synth.h"
#include "test_support.h"

namespace {

constexpr int block = 102;

std::string hear(int32_t handle, const std::vector<int16_t> &pcm) {
  std::string got;
  for (size_t at = 0; at + block <= pcm.size(); at += block) {
    if (dtmf_rcv(handle, pcm.data() + at, block) > 0) {
      char buffer[129];
      const int32_t n = dtmf_get(handle, buffer, 128);
      if (n > 0) got.append(buffer, n);
    }
  }
  return got;
}

class DtmfThreads : public test_support::scratch_dir {};

}  // namespace

TEST_F(DtmfThreads, ChannelsRunSideBySide) {
  switch_log_on();
  ASSERT_EQ(dtmf_open(nullptr), 1);
  const char *numbers[] = {"0123", "4567", "89*#", "ABCD", "1357", "2468"};
  constexpr int feeders = 6;
  std::vector<std::string> heard(feeders);
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int i = 0; i < feeders; ++i) {
    threads.emplace_back([&, i] {
      int32_t handle = 0;
      if (dtmf_channel_open(nullptr, &handle) != 1) return;
      dtmf_sensitive(handle, i % 2 == 0 ? 1 : 2);
      synth::track t;
      t.silence(50).dial(numbers[i], synth::dtmf_key(), 70);
      heard[i] = hear(handle, t.pcm());
      dtmf_channel_close(handle);
    });
  }
  // Churn: channels opened and closed beside the feeders, and bad handles.
  threads.emplace_back([&] {
    while (!stop.load()) {
      int32_t handle = 0;
      if (dtmf_channel_open(nullptr, &handle) == 1) {
        const int16_t quiet[block] = {};
        dtmf_rcv(handle, quiet, block);
        dtmf_channel_close(handle);
      }
      dtmf_rcv(SIGVOX_DTMF_BASE + 99, nullptr, 0);
    }
  });
  for (int i = 0; i < feeders; ++i) threads[i].join();
  stop.store(true);
  threads.back().join();
  dtmf_close(nullptr);

  for (int i = 0; i < feeders; ++i) EXPECT_EQ(heard[i], numbers[i]) << "thread " << i;
  const std::vector<std::string> lines = test_support::log_lines(hour_file("20261230", "09"));
  EXPECT_GT(lines.size(), 100u);
  for (const std::string &line : lines) {
    // "CC HH:MM:SS " and one of the library's texts; traces carry their own line feed.
    ASSERT_GE(line.size(), 13u);
    EXPECT_EQ(line.compare(2, 10, " 09:15:30 "), 0) << line;
    EXPECT_TRUE(line.compare(12, 5, "dtmf_") == 0) << line;
  }
}

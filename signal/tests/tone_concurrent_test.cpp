// Tone channels fed from threads of their own, each with its own parameters, while another
// thread opens and closes channels: every thread sees its own cadence classified.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sigvox.h"
#include "synth.h"

namespace {

constexpr int block = 160;

std::string classify(int32_t handle, const std::vector<int16_t> &pcm) {
  std::string got;
  for (size_t at = 0; at + block <= pcm.size(); at += block) {
    const int32_t r = tone_rcv(handle, pcm.data() + at, block);
    if (r != 0) got += std::to_string(at / block) + ":" + std::to_string(r) + " ";
  }
  return got;
}

}  // namespace

TEST(ToneThreads, ChannelsRunSideBySide) {
  ASSERT_EQ(tone_open(nullptr), 1);
  constexpr int feeders = 6;
  std::vector<std::string> heard(feeders);
  std::atomic<bool> stop{false};

  // Even threads hear a busy cadence with the defaults; odd ones a 260 ms burst, which their
  // widened single-burst range turns into result 5.
  synth::track busy;
  busy.silence(3000);
  for (int i = 0; i < 4; ++i) busy.tone(450, 1000, 500).silence(500);
  synth::track burst;
  burst.silence(500).tone(400, 1000, 260).silence(500);
  const std::vector<int16_t> busy_pcm = busy.pcm();
  const std::vector<int16_t> burst_pcm = burst.pcm();

  std::vector<std::thread> threads;
  for (int i = 0; i < feeders; ++i) {
    threads.emplace_back([&, i] {
      int32_t handle = 0;
      if (tone_channel_open(nullptr, &handle) != 1) return;
      if (i % 2 == 1) {
        tone_params p = {3000, 750, 220, 2, 2500, 800, 2, 300, 75};
        tone_info_set(handle, &p);
      }
      heard[i] = classify(handle, i % 2 == 0 ? busy_pcm : burst_pcm);
      tone_channel_close(handle);
    });
  }
  threads.emplace_back([&] {
    const tone_params defaults = {3000, 750, 220, 2, 2500, 800, 2, 200, 75};
    while (!stop.load()) {
      int32_t handle = 0;
      if (tone_channel_open(nullptr, &handle) == 1) {
        const int16_t quiet[block] = {};
        tone_info_set(handle, &defaults);
        tone_rcv(handle, quiet, block);
        tone_channel_close(handle);
      }
      tone_rcv(SIGVOX_TONE_BASE + 99, nullptr, 0);
    }
  });
  for (int i = 0; i < feeders; ++i) threads[i].join();
  stop.store(true);
  threads.back().join();
  tone_close(nullptr);

  for (int i = 0; i < feeders; ++i) {
    EXPECT_EQ(heard[i], i % 2 == 0 ? "250:2 275:2 325:2 " : "38:5 ") << "thread " << i;
  }
}

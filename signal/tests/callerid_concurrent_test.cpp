// Caller-ID channels fed from threads of their own while another thread opens and closes
// channels of the same family, with the log on: every message arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fsk.h"
#include "sigvox.h"
#include "test_support.h"

namespace {

class CallerIdThreads : public test_support::scratch_dir {};

TEST_F(CallerIdThreads, ChannelsReceiveWhileTheTableChanges) {
  constexpr int channels = 6;
  constexpr int repeats = 3;
  switch_log_on();
  ASSERT_EQ(callerid_open(nullptr), 1);

  const std::vector<uint8_t> message =
      synth::callerid_mdm({{0x01, "12301530"}, {0x02, "01632960983"}, {0x07, "A CALLER"}});
  std::vector<std::vector<int16_t>> pcm;
  for (int c = 0; c < channels; ++c) {
    // Even channels send Bell 202 tones and odd ones V.23, at amplitudes from 2000 to 7000.
    synth::fsk_modulator m(c % 2 ? synth::v23 : synth::bell202, 2000.0 + 1000.0 * c);
    // The 600 closing samples span more than four 128-sample blocks, so the last message can
    // finish although the feeder drops a partial final block.
    for (int r = 0; r < repeats; ++r) m.silence(400 + 64 * c).transmission(message).silence(600);
    pcm.push_back(m.pcm());
  }

  uint8_t buffers[channels][256];
  int32_t handles[channels];
  for (int c = 0; c < channels; ++c) ASSERT_EQ(callerid_channel_open(nullptr, 0, buffers[c], &handles[c]), 1);

  std::atomic<bool> done{false};
  std::thread churn([&] {
    uint8_t spare[256];
    while (!done.load()) {
      // The six fed channels stay open, so this takes a further slot; closing it within the same
      // pass leaves no channel holding spare once the thread ends.
      int32_t h = -1;
      if (callerid_channel_open(nullptr, 0, spare, &h) == 1) callerid_channel_close(h);
    }
  });
  // Each feeder writes only its own element, so the counters need no lock.
  std::vector<int> received(channels, 0);
  std::vector<int> intact(channels, 0);
  std::vector<std::thread> feeders;
  for (int c = 0; c < channels; ++c) {
    feeders.emplace_back([&, c] {
      for (size_t at = 0; at + 128 <= pcm[c].size(); at += 128) {
        if (callerid_rcv(handles[c], pcm[c].data() + at, 128) == 1) {
          ++received[c];
          // Compare before the next callerid_rcv on this channel, which clears the message bytes.
          intact[c] += std::memcmp(buffers[c], message.data(), message.size()) == 0;
        }
      }
    });
  }
  for (std::thread &t : feeders) t.join();
  // Set only after the feeders finish, so the churn lasts as long as they receive.
  done = true;
  churn.join();
  callerid_close(nullptr);

  for (int c = 0; c < channels; ++c) {
    EXPECT_EQ(received[c], repeats) << "channel " << c;
    EXPECT_EQ(intact[c], repeats) << "channel " << c;
  }
}

}  // namespace

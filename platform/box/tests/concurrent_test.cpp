// The box under its real use: the host controller's thread moves a packet each way per frame
// while other threads feed the record source, drain the play sinks, send control requests and
// script faults. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host.h"

namespace {

constexpr uint64_t kFrames = 4000;
constexpr uint8_t kModulus = 200;  // counting bytes stay below 0xD5, so silence is told apart

TEST(Concurrent, HostStreamsWhileOthersFeedDrainAndScript) {
  box_test::FakePort port;
  box::VoiceBox vbox;
  vbox.attached(&port);

  std::atomic<bool> host_done{false};
  std::atomic<bool> feeding{false};
  std::vector<uint8_t> recorded0;  // line 0 as the host received it
  uint64_t play_failed = 0;

  std::thread host([&] {
    uint8_t in[box::kIsoPacketBytes];
    uint8_t out[box::kIsoPacketBytes];
    uint8_t next_play = 0;
    recorded0.reserve(kFrames * box::kFramesPerPacket);
    while (!feeding) std::this_thread::yield();
    for (uint64_t frame = 0; frame < kFrames; ++frame) {
      port.frame = frame;
      const sim::PacketAnswer a = vbox.iso_in(box::kEndpointRecord, frame, in, sizeof in);
      for (uint32_t i = 0; i < a.length; i += 2) recorded0.push_back(in[i]);
      for (uint32_t i = 0; i < box::kFramesPerPacket; ++i) {
        out[2 * i] = next_play;
        out[2 * i + 1] = static_cast<uint8_t>(kModulus - 1 - next_play);
        next_play = static_cast<uint8_t>((next_play + 1) % kModulus);
      }
      const sim::PacketAnswer o = vbox.iso_out(box::kEndpointPlay, frame, out, sizeof out);
      if (o.status != sim::kUsbdSuccess) ++play_failed;
      if (frame % 64 == 0) std::this_thread::yield();
    }
    host_done = true;
  });

  std::vector<uint8_t> played0, played1;
  std::thread feeder([&] {
    uint8_t next = 0;
    uint8_t chunk[37];
    uint8_t drain[256];
    while (!host_done) {
      for (uint8_t& b : chunk) b = static_cast<uint8_t>((next + (&b - chunk)) % kModulus);
      const size_t taken = vbox.feed(0, chunk, sizeof chunk);
      next = static_cast<uint8_t>((next + taken) % kModulus);
      feeding = true;
      size_t n;
      while ((n = vbox.take_played(0, drain, sizeof drain)) > 0) played0.insert(played0.end(), drain, drain + n);
      while ((n = vbox.take_played(1, drain, sizeof drain)) > 0) played1.insert(played1.end(), drain, drain + n);
      std::this_thread::yield();
    }
  });

  std::thread scripter([&] {
    int round = 0;
    while (!host_done) {
      box_test::vendor_out(vbox, 17, static_cast<uint16_t>(round & 1));
      box_test::vendor_in(vbox, 30, 0, 9);
      vbox.set_dtmf_report(round & 1, {static_cast<uint8_t>(round)});
      if (round % 50 == 0) vbox.fail_next_packets(box::kEndpointPlay, 1, sim::kUsbdCrc);
      (void)vbox.state();
      (void)vbox.setup_log().size();
      (void)vbox.played_total(1);
      ++round;
      std::this_thread::yield();
    }
  });

  host.join();
  feeder.join();
  scripter.join();
  vbox.detached();

  // Record: whatever reached the host of line 0 is the fed sequence, in order, gaps of silence
  // aside (underruns while the feeder was behind).
  uint8_t expect = 0;
  size_t fed = 0;
  for (uint8_t b : recorded0) {
    if (b == box::kAlawSilence) continue;
    ASSERT_EQ(b, expect) << "at fed byte " << fed;
    expect = static_cast<uint8_t>((expect + 1) % kModulus);
    ++fed;
  }
  EXPECT_GT(fed, 0u) << recorded0.size() << " " << vbox.in_packets();
  EXPECT_EQ(fed + vbox.underrun_bytes(0), kFrames * box::kFramesPerPacket)
      << recorded0.size() << " in " << vbox.in_packets() << " fed " << fed << " under " << vbox.underrun_bytes(0);

  // Play: every packet that was not failed reached both sinks, nothing dropped, in order.
  std::vector<uint8_t> rest = vbox.take_played(0);
  played0.insert(played0.end(), rest.begin(), rest.end());
  rest = vbox.take_played(1);
  played1.insert(played1.end(), rest.begin(), rest.end());
  const uint64_t delivered = (kFrames - play_failed) * box::kFramesPerPacket;
  EXPECT_EQ(vbox.sink_dropped(0), 0u);
  EXPECT_EQ(played0.size(), delivered);
  EXPECT_EQ(played1.size(), delivered);
  for (size_t i = 0; i < played0.size() && i < played1.size(); ++i) {
    ASSERT_EQ(played0[i] + played1[i], kModulus - 1) << i;  // the two lines of one pair
    if (i % box::kFramesPerPacket != 0) {
      ASSERT_EQ(played0[i], (played0[i - 1] + 1) % kModulus) << i;
    }
  }
}

}  // namespace

/*
 * Checks the audio paths of box::VoiceBox one packet at a time. On the record side, a source per
 * line (A-law bytes, linear samples, generator, feed or file) supplies 8 samples per packet, and
 * the box interleaves the two lines into 16 bytes. On the play side, a packet is split back into
 * one sink per line. Sources and sinks keep their position between packets, so the order of calls
 * decides the expected bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "box/g711.h"
#include "host.h"

namespace {

using box_test::record_packet;
using Bytes = std::vector<uint8_t>;

Bytes line_of(const Bytes& packet, int line) {
  Bytes out;
  for (size_t i = static_cast<size_t>(line); i < packet.size(); i += 2) out.push_back(packet[i]);
  return out;
}

Bytes counting(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(RecordStream, InterleavesTheTwoLines) {
  box::VoiceBox vbox;
  vbox.set_alaw(0, counting(0x10, 16));
  // Linear samples leave the box as A-law: 0 becomes 0xD5, 256 becomes 0xC5 and -257 becomes 0x45.
  const std::vector<int16_t> linear = {0, 256, -257, 32767, -32768, 16, 4095, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  vbox.set_linear(1, linear);

  const Bytes first = record_packet(vbox, 0);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first[0], 0x10);  // line 0, line 1, line 0, ...
  EXPECT_EQ(first[1], 0xD5);
  EXPECT_EQ(line_of(first, 0), counting(0x10, 8));
  EXPECT_EQ(line_of(first, 1), (Bytes{0xD5, 0xC5, 0x45, 0xAA, 0x2A, 0xD4, 0x9A, 0x55}));
  // The second packet carries on at sample 8, hence 0x10 + 8 = 0x18.
  EXPECT_EQ(line_of(record_packet(vbox, 1), 0), counting(0x18, 8));
  EXPECT_EQ(vbox.in_packets(), 2u);
}

TEST(RecordStream, DrySourcesGiveSilence) {
  box::VoiceBox vbox;
  EXPECT_EQ(record_packet(vbox, 0), Bytes(16, box::kAlawSilence));  // silence until told otherwise
  // A line set to silence is not short of data, so its fill is not counted as underrun.
  EXPECT_EQ(vbox.underrun_bytes(0), 0u);

  vbox.set_alaw(0, {1, 2, 3, 4, 5});
  EXPECT_EQ(vbox.source_remaining(0), 5u);
  EXPECT_EQ(line_of(record_packet(vbox, 1), 0), (Bytes{1, 2, 3, 4, 5, 0xD5, 0xD5, 0xD5}));
  EXPECT_EQ(line_of(record_packet(vbox, 2), 0), Bytes(8, 0xD5));
  // 3 bytes missing in the first packet plus 8 in the second.
  EXPECT_EQ(vbox.underrun_bytes(0), 11u);
  EXPECT_EQ(vbox.source_remaining(0), 0u);
  EXPECT_EQ(vbox.underrun_bytes(1), 0u);

  vbox.set_alaw(1, {7, 8, 9}, /*loop=*/true);
  EXPECT_EQ(line_of(record_packet(vbox, 3), 1), (Bytes{7, 8, 9, 7, 8, 9, 7, 8}));
  // The loop position carries over: 8 samples of a 3-sample loop end after its second, so this
  // packet starts with 9.
  EXPECT_EQ(line_of(record_packet(vbox, 4), 1), (Bytes{9, 7, 8, 9, 7, 8, 9, 7}));
  vbox.set_alaw(1, {}, true);  // an empty loop is silence, not a hang
  EXPECT_EQ(line_of(record_packet(vbox, 5), 1), Bytes(8, 0xD5));
}

TEST(RecordStream, GeneratorsAreCalledWithTheirSampleIndex) {
  box::VoiceBox vbox;
  std::vector<uint64_t> firsts;
  vbox.set_generator(0, [&](uint64_t first, uint8_t* out, size_t n) {
    firsts.push_back(first);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  });
  vbox.set_linear_generator(1, [](uint64_t, int16_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(i % 2 ? 256 : -257);
  });
  record_packet(vbox, 0);
  const Bytes p = record_packet(vbox, 1);
  // The index counts samples, not packets, so the second packet asks from 8.
  EXPECT_EQ(firsts, (std::vector<uint64_t>{0, 8}));
  EXPECT_EQ(line_of(p, 0), counting(8, 8));
  EXPECT_EQ(line_of(p, 1), (Bytes{0x45, 0xC5, 0x45, 0xC5, 0x45, 0xC5, 0x45, 0xC5}));

  vbox.set_generator(0, nullptr);  // no generator: silence
  EXPECT_EQ(line_of(record_packet(vbox, 2), 0), Bytes(8, 0xD5));
}

TEST(RecordStream, FeedRingKeepsOrderAndNeverOverwrites) {
  box::BoxConfig config;
  config.feed_capacity = 20;
  box::VoiceBox vbox(config);
  const Bytes data = counting(1, 30);
  // feed() returns how many bytes it took; 20 of the 30 fit and the caller must offer the rest
  // again.
  EXPECT_EQ(vbox.feed(0, data.data(), data.size()), 20u);
  EXPECT_EQ(vbox.feed_room(0), 0u);
  EXPECT_EQ(line_of(record_packet(vbox, 0), 0), counting(1, 8));
  // The packet just sent freed 8 places, so 8 of the remaining 10 bytes go in, the values 21 to
  // 28. They must come out after the older 12, although the ring has been partly emptied and
  // refilled.
  EXPECT_EQ(vbox.feed(0, data.data() + 20, 10), 8u);
  EXPECT_EQ(vbox.source_remaining(0), 20u);
  EXPECT_EQ(line_of(record_packet(vbox, 1), 0), counting(9, 8));
  EXPECT_EQ(line_of(record_packet(vbox, 2), 0), counting(17, 8));
  // 28 bytes were taken in all and 24 have been sent, which leaves 4 and an underrun of 4.
  EXPECT_EQ(line_of(record_packet(vbox, 3), 0), (Bytes{25, 26, 27, 28, 0xD5, 0xD5, 0xD5, 0xD5}));
  EXPECT_EQ(vbox.underrun_bytes(0), 4u);

  // Switching the line to another source empties the feed.
  vbox.feed(0, data.data(), 5);
  vbox.set_silence(0);
  EXPECT_EQ(vbox.feed_room(0), 20u);
}

TEST(RecordStream, AlawFile) {
  const std::string path = ::testing::TempDir() + "box_record_source.alaw";
  {
    // The inner scope closes the stream, so the bytes are in the file before the box loads it.
    std::ofstream f(path, std::ios::binary);
    const Bytes b = counting(0x30, 8);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  box::VoiceBox vbox;
  ASSERT_TRUE(vbox.load_alaw_file(1, path));
  EXPECT_EQ(line_of(record_packet(vbox, 0), 1), counting(0x30, 8));
  std::remove(path.c_str());

  vbox.set_alaw(1, {0x42}, true);
  EXPECT_FALSE(vbox.load_alaw_file(1, path));  // gone: the source stays as it was
  EXPECT_EQ(line_of(record_packet(vbox, 1), 1), Bytes(8, 0x42));
}

TEST(RecordStream, OtherEndpointsAndSmallBuffers) {
  box::VoiceBox vbox;
  vbox.set_alaw(0, counting(1, 64));
  uint8_t buffer[16] = {};
  sim::PacketAnswer a = vbox.iso_in(box::kEndpointEvents, 0, buffer, 8);
  EXPECT_EQ(a.status, sim::kUsbdSuccess);  // nothing to report
  EXPECT_EQ(a.length, 0u);
  // An endpoint used in the wrong direction stalls, as does the address 0x84.
  EXPECT_EQ(vbox.iso_in(box::kEndpointPlay, 0, buffer, 16).status, sim::kUsbdStallPid);
  EXPECT_EQ(vbox.iso_in(0x84, 0, buffer, 16).status, sim::kUsbdStallPid);
  EXPECT_EQ(vbox.iso_out(box::kEndpointRecord, 0, buffer, 16).status, sim::kUsbdStallPid);

  a = vbox.iso_in(box::kEndpointRecord, 1, buffer, 5);  // never past the host's buffer
  EXPECT_EQ(a.length, 5u);
  EXPECT_EQ(buffer[4], 3);
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(vbox.iso_in(box::kEndpointRecord, 2, nullptr, 16).length, 0u);
  EXPECT_THROW(vbox.set_silence(2), std::invalid_argument);
}

// The length in the answer is the number of bytes the box took, which can be less than data holds.
sim::PacketAnswer play(box::VoiceBox& vbox, uint64_t frame, const Bytes& data) {
  return vbox.iso_out(box::kEndpointPlay, frame, data.data(), static_cast<uint32_t>(data.size()));
}

TEST(PlayStream, PairsSplitIntoTheTwoSinks) {
  box::VoiceBox vbox;
  Bytes seen_by_callback;
  vbox.set_sink_callback(
      1, [&](const uint8_t* d, size_t n) { seen_by_callback.insert(seen_by_callback.end(), d, d + n); });

  const sim::PacketAnswer a = play(vbox, 0, counting(0, 16));
  EXPECT_EQ(a.status, sim::kUsbdSuccess);
  EXPECT_EQ(a.length, 16u);
  EXPECT_EQ(play(vbox, 1, counting(100, 5)).length, 5u);    // short: a trailing byte is line 0's
  EXPECT_EQ(play(vbox, 2, counting(200, 20)).length, 16u);  // the endpoint takes one packet

  EXPECT_EQ(vbox.played_total(0), 8u + 3u + 8u);
  EXPECT_EQ(vbox.played_held(1), 8u + 2u + 8u);
  EXPECT_EQ(vbox.take_played(0),
            (Bytes{0, 2, 4, 6, 8, 10, 12, 14, 100, 102, 104, 200, 202, 204, 206, 208, 210, 212, 214}));
  const Bytes line1 = {1, 3, 5, 7, 9, 11, 13, 15, 101, 103, 201, 203, 205, 207, 209, 211, 213, 215};
  EXPECT_EQ(seen_by_callback, line1);
  uint8_t part[4];
  // Taking removes the oldest bytes first: this call gets 1, 3, 5, 7 and leaves 14 for the next
  // one.
  EXPECT_EQ(vbox.take_played(1, part, sizeof part), 4u);
  EXPECT_EQ(part[3], 7);
  EXPECT_EQ(vbox.take_played(1).size(), line1.size() - 4);
  EXPECT_TRUE(vbox.take_played(0).empty());
  EXPECT_EQ(vbox.played_total(0), 19u);  // totals outlive taking
  EXPECT_EQ(vbox.out_packets(), 3u);
}

// Each line receives 8 + 8 = 16 bytes against room for 12, so the last 4 are dropped. They still
// count in played_total, which therefore reads 16.
TEST(PlayStream, FullSinkKeepsTheOldestAndCountsTheRest) {
  box::BoxConfig config;
  config.sink_capacity = 12;
  box::VoiceBox vbox(config);
  play(vbox, 0, counting(0, 16));
  play(vbox, 1, counting(16, 16));
  EXPECT_EQ(vbox.sink_dropped(0), 4u);
  EXPECT_EQ(vbox.played_total(0), 16u);
  EXPECT_EQ(vbox.take_played(0), (Bytes{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}));
  // Without a buffer no bytes are taken, whatever length is given.
  EXPECT_EQ(vbox.iso_out(box::kEndpointPlay, 2, nullptr, 16).length, 0u);
}

}  // namespace

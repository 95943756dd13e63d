// The play path against the virtual box: each line receives exactly the bytes written to its
// channel, pair by pair, with A-law silence where a channel has nothing; writes are all or
// nothing and pick their FIFO by the channel byte; after a stop writes are taken again only at
// the next start, which plays what the stop left in the FIFOs.
#include <algorithm>
#include <string>

#include "stream_support.h"

namespace wdmtest {
namespace {

constexpr uint8_t kSilence = box::kAlawSilence;
constexpr size_t kSamplesPerTransfer = 80;  // of each channel

class PlayTest : public StreamTest {
 protected:
  // What a line received: `lead` bytes of silence, `samples`, then silence to the end.
  static void expect_line(const std::vector<uint8_t>& played, size_t lead, const std::vector<uint8_t>& samples) {
    ASSERT_GE(played.size(), lead + samples.size());
    // Filled in place (GCC 12 at -O3 misreads an insert after a sized construction as an
    // out-of-bounds copy).
    std::vector<uint8_t> expected(played.size(), kSilence);
    std::copy(samples.begin(), samples.end(), expected.begin() + static_cast<std::ptrdiff_t>(lead));
    EXPECT_EQ(played, expected);
  }
  static std::vector<uint8_t> without_silence(const std::vector<uint8_t>& v) {
    std::vector<uint8_t> out;
    for (uint8_t b : v) {
      if (b != kSilence) out.push_back(b);
    }
    return out;
  }
};

// Play bytes that are never silence, so that a line's sound can be told from a dry FIFO.
std::vector<uint8_t> sound(int channel, size_t n) {
  std::vector<uint8_t> v = line_bytes(channel, n);
  for (uint8_t& b : v) b = b == kSilence ? 0x01 : b;
  return v;
}

TEST_F(PlayTest, EachLineReceivesExactlyItsChannelsBytesAndSilenceWhenDry) {
  struct Case {
    size_t channel0;
    size_t channel1;
  };
  // Both channels; channel 1 dry; channel 0 dry; a channel running dry in mid-transfer.
  for (const Case& c : {Case{4000, 4000}, Case{4000, 0}, Case{0, 1000}, Case{3001, 77}}) {
    SCOPED_TRACE(testing::Message() << c.channel0 << " + " << c.channel1);
    ASSERT_EQ(start_play(), STATUS_SUCCESS);
    EXPECT_EQ(in_flight(), 4u);
    // The start's four transfers were filled before anything was written: 40 ms of silence.
    const std::vector<uint8_t> samples0 = line_bytes(0, c.channel0);
    const std::vector<uint8_t> samples1 = line_bytes(1, c.channel1);
    Reply r = write(0, samples0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, c.channel0);
    r = write(1, samples1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, c.channel1);
    step(700);
    ASSERT_EQ(stop_play(), STATUS_SUCCESS);
    EXPECT_EQ(in_flight(), 0u);
    expect_line(box().take_played(0), 4 * kSamplesPerTransfer, samples0);
    expect_line(box().take_played(1), 4 * kSamplesPerTransfer, samples1);
  }
}

TEST_F(PlayTest, WritesBeforeTheFirstStartPlayFromTheFirstTransfer) {
  const std::vector<uint8_t> samples = line_bytes(1, 500);
  ASSERT_EQ(write(1, samples).information, 500u);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(100);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  expect_line(box().take_played(1), 0, samples);
  const std::vector<uint8_t> line0 = box().take_played(0);
  EXPECT_EQ(std::count(line0.begin(), line0.end(), kSilence), long(line0.size()));
}

// A write stores all its samples or none; byte 0 picks the channel.
TEST_F(PlayTest, WritesAreAllOrNothingIntoTheChannelTheyName) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // as written, channel byte first
    size_t taken;
  };
  std::vector<uint8_t> full(1 + 32000), over(1 + 32001), two(1 + 500), ff(1 + 10);
  for (size_t i = 1; i < over.size(); i++) over[i] = uint8_t(i);
  std::copy(over.begin(), over.begin() + long(full.size()), full.begin());
  two[0] = 2;
  ff[0] = 0xFF;
  const Case cases[] = {
      {"nothing", {}, 0},
      {"the channel byte alone", {0}, 0},
      {"one sample", {0, 0x42}, 1},
      {"one more than it holds", over, 0},
      {"channel 2", two, 0},
      {"channel 255", ff, 0},
      {"as much as the FIFO holds", full, 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(control(ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, {0}).status, STATUS_SUCCESS);  // channel 0 empty
    Reply r = write_raw(c.bytes);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, c.taken);
  }
  // The FIFO of channel 0 holds the 32000 samples of the last write it took; a full channel
  // refuses a single sample, the other channel takes its own.
  EXPECT_EQ(write(0, {0x42}).information, 0u);
  EXPECT_EQ(write(1, {0x42}).information, 1u);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(4000);  // 400 transfers of 80 samples
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  const std::vector<uint8_t> expected(full.begin() + 1, full.end());
  std::vector<uint8_t> played = box().take_played(0);
  ASSERT_GE(played.size(), 32000u);
  played.resize(32000);
  EXPECT_EQ(played, expected);
  expect_line(box().take_played(1), 0, {0x42});
}

// CHANNEL_STOP_PLAY empties channel 0 for byte 0 = 0, channel 1 for any other value;
// CHANNEL_START_PLAY touches nothing.
TEST_F(PlayTest, ChannelCodesEmptyOnlyTheChannelNamed) {
  const std::vector<uint8_t> a = sound(0, 300), b = sound(1, 300);
  ASSERT_EQ(write(0, a).information, 300u);
  ASSERT_EQ(write(1, b).information, 300u);
  EXPECT_EQ(control(ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, {0}).status, STATUS_SUCCESS);
  EXPECT_EQ(control(ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, {1}).status, STATUS_SUCCESS);
  EXPECT_EQ(control(ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, {7}).status, STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(100);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  expect_line(box().take_played(0), 0, a);
  expect_line(box().take_played(1), 0, {});
}

// After STOP_PLAY writes take nothing until the next start; what the stop left in the FIFOs
// plays after it, before what is written then.
TEST_F(PlayTest, AfterStopWritesTakeNothingAndTheNextStartPlaysWhatWasLeft) {
  const std::vector<uint8_t> before = sound(0, 8000);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  ASSERT_EQ(write(0, before).information, 8000u);
  step(300);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  const std::vector<uint8_t> first_part = without_silence(box().take_played(0));
  ASSERT_GT(first_part.size(), 0u);
  ASSERT_LT(first_part.size(), before.size());

  Reply r = write(0, sound(1, 100));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  step(100);
  EXPECT_TRUE(box().take_played(0).empty());  // not playing

  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  const std::vector<uint8_t> after = sound(1, 400);
  ASSERT_EQ(write(0, after).information, 400u);
  step(1200);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  std::vector<uint8_t> all = first_part;
  const std::vector<uint8_t> second_part = without_silence(box().take_played(0));
  all.insert(all.end(), second_part.begin(), second_part.end());
  std::vector<uint8_t> expected = before;
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(all, expected);
}

TEST_F(PlayTest, FailedPacketsAndTransfersAreDroppedAndTheStreamRunsOn) {
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  const uint64_t first = machine().frame() + 1;
  box().fail_packets(box::kEndpointPlay, first + 3, 1, USBD_STATUS_CRC);
  box().fail_packets(box::kEndpointPlay, first + 20, 10, USBD_STATUS_XACT_ERROR);
  step(100);
  EXPECT_EQ(in_flight(), 3u);
  EXPECT_EQ(box().out_packets(), 100u);
  EXPECT_EQ(start_play(), STATUS_DEVICE_BUSY);
  // The three left play what is written.
  const std::vector<uint8_t> samples = sound(0, 800);
  box().take_played(0);
  ASSERT_EQ(write(0, samples).information, 800u);
  step(200);
  EXPECT_EQ(without_silence(box().take_played(0)), samples);
  EXPECT_EQ(stop_play(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 0u);
}

}  // namespace
}  // namespace wdmtest

// The play path against the virtual box: the box receives exactly the bytes written, pair by
// pair, with A-law silence where a channel has nothing; writes are all or nothing; the channel
// byte picks the FIFO.
#include <algorithm>

#include "stream_support.h"
#include "ZqUsbStreams.h"

namespace {

using zqtest::line_bytes;
using zqtest::Reply;
using zqtest::StreamTest;

constexpr uint8_t kSilence = box::kAlawSilence;

class PlayTest : public StreamTest {
 protected:
  // What a line received: silence, `samples`, then silence to the end.
  static void expect_line(const std::vector<uint8_t>& played, size_t lead, const std::vector<uint8_t>& samples) {
    ASSERT_GE(played.size(), lead + samples.size());
    // Filled in place (GCC 12 at -O3 misreads an insert after a sized construction as an
    // out-of-bounds copy).
    std::vector<uint8_t> expected(played.size(), kSilence);
    std::copy(samples.begin(), samples.end(), expected.begin() + static_cast<std::ptrdiff_t>(lead));
    EXPECT_EQ(played, expected);
  }
};

TEST_F(PlayTest, BoxReceivesExactlyTheBytesWrittenPairByPair) {
  struct Case {
    size_t channel0;
    size_t channel1;
  };
  // Both channels; channel 1 dry; channel 0 dry; a channel running dry mid-transfer.
  for (const Case& c : {Case{4000, 4000}, Case{4000, 0}, Case{0, 1000}, Case{3001, 77}}) {
    SCOPED_TRACE(testing::Message() << c.channel0 << " + " << c.channel1);
    ASSERT_EQ(start_play(), STATUS_SUCCESS);
    EXPECT_TRUE(traced("Enter InitIsoWrite\n"));
    EXPECT_TRUE(traced("PerformFullSpeedIsochTransfer::stageSize = 160\n"));
    EXPECT_TRUE(traced("nPackets = 10 for Irp/URB pair 3\n"));
    // The set-up's four transfers went out before anything was written: 40 ms of silence.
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
    step(50);
    EXPECT_EQ(in_flight(), 0u);
    expect_line(box().take_played(0), 320, samples0);
    expect_line(box().take_played(1), 320, samples1);
    EXPECT_TRUE(traced("IsoWriteComplete_Z: no more pending sub requests.\n"));
    sim::clear_traces();
  }
}

TEST_F(PlayTest, FullChannelRefusesTheNextWriteWholeUntilTheStreamTakesBytes) {
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  const std::vector<uint8_t> fill = line_bytes(0, 32000);
  Reply r = write(0, fill);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 32000u);

  sim::clear_traces();
  r = write(0, {0x42});
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("m_pWriteFifo0 ItemsAvailableForWrite is little!\n"));
  r = write(1, line_bytes(1, 100));  // the other channel has its own FIFO
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 100u);

  // One transfer takes 80 samples of each channel.
  ASSERT_TRUE(machine().run_until([&] { return box().out_packets() >= 10 && in_flight() == 4; }, 40));
  r = write(0, std::vector<uint8_t>(81, 0x42));
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  r = write(0, std::vector<uint8_t>(80, 0x42));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 80u);

  // A write larger than any FIFO is refused whole too.
  ASSERT_EQ(start_play(), STATUS_DEVICE_BUSY);
  r = write(1, std::vector<uint8_t>(40000, 0x42));
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(traced("m_pWriteFifo1 ItemsAvailableForWrite is little!\n"));
}

TEST_F(PlayTest, ChannelByteOtherThanZeroOrOneStoresNothing) {
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  for (uint8_t channel : {uint8_t(2), uint8_t(0xFF)}) {
    Reply r = write(channel, line_bytes(0, 500));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
  }
  Reply r = write_raw({0});  // a channel byte alone
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  step(200);
  for (int line = 0; line < 2; ++line) {
    const std::vector<uint8_t> played = box().take_played(line);
    EXPECT_FALSE(played.empty());
    EXPECT_EQ(std::count(played.begin(), played.end(), kSilence), long(played.size()));
  }
}

TEST_F(PlayTest, StartEmptiesBothChannelsAndStopRefusesFurtherWrites) {
  ASSERT_EQ(write(0, line_bytes(0, 1000)).information, 1000u);  // before any start: kept...
  ASSERT_EQ(start_play(), STATUS_SUCCESS);                      // ...until the start empties it
  step(100);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  sim::clear_traces();
  Reply r = write(0, line_bytes(0, 10));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("Play voice is already stopped! \n"));
  step(50);
  const std::vector<uint8_t> played = box().take_played(0);
  EXPECT_EQ(std::count(played.begin(), played.end(), kSilence), long(played.size()));
}

TEST_F(PlayTest, CancelledTransfersEndTheStreamAndANewStartPlaysAgain) {
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(25);
  ASSERT_EQ(control(ZQ_USB_R_IOCTL_RESET_DEVICE).status, STATUS_SUCCESS);
  EXPECT_TRUE(traced("IsoWriteComplete_Z: STATUS_DEVICE_NOT_CONNECTED, status = 0xC0000120\n"));
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_FALSE(context()->playing);
  EXPECT_FALSE(context()->play_stop_requested);
  EXPECT_FALSE(context()->device_moved);

  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);
  const std::vector<uint8_t> samples = line_bytes(1, 800);
  ASSERT_EQ(write(1, samples).information, 800u);
  step(200);
  const std::vector<uint8_t> played = box().take_played(1);
  EXPECT_NE(std::search(played.begin(), played.end(), samples.begin(), samples.end()), played.end());
}

TEST_F(PlayTest, TheDriverWideByteTotalGoesOnRoundItsThirtyTwoBits) {
  // Days of play: 32 bytes short of 2^31. 23 transfers of 160 bytes later the total has gone
  // round to -2147480000, a multiple of 8000 again.
  const LONG saved = WriteDataTotal;
  WriteDataTotal = 0x7FFFFFFF - 31;
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(200);  // a transfer every 10 frames
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  step(50);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_TRUE(traced("Write data len = -2147480000\n"));
  EXPECT_LT(WriteDataTotal, 0);
  WriteDataTotal = saved;
}

}  // namespace

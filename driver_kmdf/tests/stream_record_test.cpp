// The record path against the virtual box: what the lines send reaches the application's reads
// whole and in order; reads never wait; a full FIFO keeps the newest bytes; failed transfers
// are dropped while the others carry on; an unplugged box ends the stream for good.
#include <algorithm>

#include "stream_support.h"

namespace {

using zqtest::interleaved;
using zqtest::line_bytes;
using zqtest::Reply;
using zqtest::StreamTest;

class RecordTest : public StreamTest {
 protected:
  // Both lines send their test bytes, `pairs` of them.
  void give_lines(size_t pairs) {
    box().set_alaw(0, line_bytes(0, pairs));
    box().set_alaw(1, line_bytes(1, pairs));
  }
};

TEST_F(RecordTest, LongRecordingArrivesWholeAndInOrder) {
  constexpr size_t pairs = 8 * 8000;  // 8 s, twice what the FIFO holds
  give_lines(pairs);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  EXPECT_TRUE(traced("Enter InitIsoRead\n"));
  EXPECT_TRUE(traced("InitIsoRead:packetSize = 16\n"));
  EXPECT_TRUE(traced("InitIsoRead:stageSize = 160\n"));
  EXPECT_TRUE(traced("InitIsoRead:numSubRequests = 4\n"));
  EXPECT_TRUE(traced("InitIsoRead:nPackets = 10 for Irp/URB pair 3\n"));
  EXPECT_EQ(in_flight(), 4u);

  std::vector<uint8_t> got;
  for (int polls = 0; got.size() < 2 * pairs && polls < 2000; ++polls) {
    step(50);
    std::vector<uint8_t> part = read_all();
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, interleaved(pairs));
  EXPECT_EQ(in_flight(), 4u);  // the lines are silent now; the stream runs on
}

TEST_F(RecordTest, ReadTakesWhatIsThereAndNeverWaits) {
  std::vector<uint8_t> out;
  Reply r = read(100, &out);  // before any start
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);

  give_lines(8000);
  box().short_next_packets(box::kEndpointRecord, 10, 4);  // the first transfer brings 40 bytes
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  sim::clear_traces();
  r = read(100, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("Entered ZqUsb_EvtIoRead\n"));
  EXPECT_TRUE(traced("m_pReadFifo NumberOfItemsAvailableForRead() == 0\n"));

  ASSERT_TRUE(machine().run_until([&] { return box().in_packets() >= 10 && in_flight() == 4; }, 40));
  r = read(100, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 40u);
  // Each short packet carried the first two frames of its eight.
  std::vector<uint8_t> expected;
  const std::vector<uint8_t> all = interleaved(80);
  for (size_t p = 0; p < 10; ++p) expected.insert(expected.end(), all.begin() + 16 * p, all.begin() + 16 * p + 4);
  EXPECT_EQ(out, expected);

  r = read(0, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
}

TEST_F(RecordTest, FullFifoKeepsTheNewestBytes) {
  constexpr size_t pairs = 6 * 8000;  // 96000 bytes into a FIFO of 64000
  give_lines(pairs);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_TRUE(machine().run_until([&] { return box().source_remaining(0) == 0; }, 10000));
  step(60);  // the transfers that carried the last bytes complete

  std::vector<uint8_t> got = read_all();
  ASSERT_EQ(got.size(), 64000u);
  const std::vector<uint8_t> all = interleaved(pairs + 8 * 60);  // the silence after: 0xD5 from the box
  // The FIFO holds the stream's last 64000 bytes up to some packet: find where they end.
  std::vector<uint8_t> sent = interleaved(pairs);
  sent.resize(all.size(), box::kAlawSilence);
  bool found = false;
  for (size_t end = sent.size(); end >= 64000 && !found; end -= 16) {
    found = std::equal(got.begin(), got.end(), sent.begin() + long(end - 64000));
  }
  EXPECT_TRUE(found) << "the FIFO's bytes are not the stream's newest";
  EXPECT_EQ(read_all().size(), 0u);
}

TEST_F(RecordTest, FailedTransfersAreDroppedAndTheStreamRunsOnWithTheRest) {
  give_lines(4000);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  const uint64_t first = machine().frame() + 1;  // the first transfer's first frame
  // A packet error loses that packet's bytes only; ten in a row fail the third transfer whole.
  box().fail_packets(box::kEndpointRecord, first + 3, 1, USBD_STATUS_CRC);
  box().fail_packets(box::kEndpointRecord, first + 20, 10, USBD_STATUS_XACT_ERROR);
  step(100);
  EXPECT_EQ(in_flight(), 3u);
  EXPECT_EQ(traced_count("IsoReadComplete_Z:read-write irp failed with status C0000001\n"), 1u);
  EXPECT_EQ(traced_count("IsoReadComplete_Z:urb header status C0000B00\n"), 1u);

  std::vector<uint8_t> got = read_all();
  std::vector<uint8_t> expected = interleaved(8 * (box().in_packets()));
  expected.erase(expected.begin() + 16 * 20, expected.begin() + 16 * 30);  // the dropped transfer
  expected.erase(expected.begin() + 16 * 3, expected.begin() + 16 * 4);    // the lost packet
  expected.resize(got.size());
  EXPECT_EQ(got, expected);

  // When the last transfers fail too, nothing is recording any more: a new start is taken.
  EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
  box().fail_next_packets(box::kEndpointRecord, 40, USBD_STATUS_XACT_ERROR);
  step(60);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_TRUE(traced("IsoReadComplete_Z: no more pending sub requests.\n"));
  EXPECT_EQ(start_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);
}

TEST_F(RecordTest, UnpluggedBoxEndsBothStreamsAndEveryLaterRequestIsRefused) {
  give_lines(8000);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(25);
  machine().unplug(port());
  machine().settle();
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_TRUE(context()->device_moved);
  EXPECT_FALSE(context()->recording);
  EXPECT_FALSE(context()->playing);
  EXPECT_TRUE(traced("IsoReadComplete_Z: STATUS_DEVICE_NOT_CONNECTED, status=0xC000009D\n"));
  EXPECT_TRUE(traced("IsoWriteComplete_Z: STATUS_DEVICE_NOT_CONNECTED, status = 0xC000009D\n"));

  // The PnP manager has told the framework too, which now refuses everything itself.
  std::vector<uint8_t> out;
  EXPECT_EQ(read(100, &out).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(write(0, std::vector<uint8_t>(10, 0x11)).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(control(ZQ_USB_R_IOCTL_START_RECORD).status, STATUS_INVALID_DEVICE_STATE);
}

// A completion can see the box gone before the PnP manager tells the framework: from then on the
// driver itself refuses reads and writes, and the stream starts.
TEST_F(RecordTest, BoxGoneBeforeRemovalIsRefusedByTheDriver) {
  give_lines(8000);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  step(25);
  context()->device_moved = TRUE;  // as IsoReadComplete_Z sets it on STATUS_DEVICE_REMOVED
  step(50);
  EXPECT_EQ(in_flight(), 0u);  // every transfer released, none resent
  EXPECT_TRUE(traced("IsoReadComplete_Z: no more pending sub requests.\n"));

  sim::clear_traces();
  std::vector<uint8_t> out;
  Reply r = read(100, &out);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 2u);
  EXPECT_TRUE(traced("The Device is moved! \n"));
  r = write(0, std::vector<uint8_t>(10, 0x11));
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 2u);
  for (ULONG code :
       {ZQ_USB_R_IOCTL_START_RECORD, ZQ_USB_R_IOCTL_STOP_RECORD, ZQ_USB_R_IOCTL_START_PLAY, ZQ_USB_R_IOCTL_STOP_PLAY}) {
    EXPECT_EQ(control(code).status, STATUS_UNSUCCESSFUL) << std::hex << code;
  }
  EXPECT_EQ(in_flight(), 0u);
}

// A port reset keeps the configuration and the pipe handles: once RESET_DEVICE has cancelled
// what was in flight, a new start streams on the same pipes, whether the reset came in the
// middle of a recording or after it had stopped.
class ResetDuringRecordTest : public RecordTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetDuringRecordTest, NewStartRecordStreamsAgain) {
  const bool stopped_first = GetParam();
  constexpr size_t pairs = 8000;
  give_lines(pairs);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  step(30);
  if (stopped_first) {
    ASSERT_EQ(stop_record(), STATUS_SUCCESS);
    step(20);
  }
  read_all();
  uint32_t resets = machine().port_resets(port());
  ASSERT_EQ(control(ZQ_USB_R_IOCTL_RESET_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(machine().port_resets(port()), resets + 1);
  // The reset's cancels end the recording: nothing is in flight or resent.
  step(20);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_FALSE(context()->recording);
  read_all();

  sim::clear_traces();
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);
  const uint64_t before = box().in_packets();
  step(100);
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(box().in_packets(), before + 100);
  std::vector<uint8_t> got = read_all();
  ASSERT_GE(got.size(), 16u * 90);
  // A run of the lines' bytes, picking up where the box's sources are.
  const std::vector<uint8_t> sent = interleaved(pairs);
  auto at = std::search(sent.begin(), sent.end(), got.begin(), got.end());
  EXPECT_NE(at, sent.end()) << "recorded bytes after the reset are not a run of what the lines sent";
}

INSTANTIATE_TEST_SUITE_P(Reset, ResetDuringRecordTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "AfterStop" : "WhileRecording";
                         });

}  // namespace

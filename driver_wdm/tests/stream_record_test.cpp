// The record path against the virtual box: the stream reaches the application's reads exactly as
// the box sent it; reads never wait; at the FIFO's edge the oldest bytes make room; a stop
// discards what was not read and reads give nothing until the next start; failed packets and
// transfers are dropped while the others carry on; an unplugged box ends it all.
#include "stream_support.h"

namespace wdmtest {
namespace {

class RecordTest : public StreamTest {
 protected:
  // Both lines send their test bytes, `pairs` of them.
  void give_lines(size_t pairs) {
    box().set_alaw(0, line_bytes(0, pairs));
    box().set_alaw(1, line_bytes(1, pairs));
  }
};

TEST_F(RecordTest, LongRecordingArrivesByteForByteAsTheBoxSentIt) {
  constexpr size_t pairs = 8 * 8000;  // 8 s, twice what the FIFO holds
  give_lines(pairs);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);

  std::vector<uint8_t> got;
  for (int polls = 0; got.size() < 2 * pairs && polls < 2000; ++polls) {
    step(50);
    std::vector<uint8_t> part = read_all();
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_GE(got.size(), 2 * pairs);
  got.resize(2 * pairs);  // the lines are silent after their bytes
  EXPECT_EQ(got, interleaved(pairs));
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(stop_record(), STATUS_SUCCESS);
}

TEST_F(RecordTest, ReadTakesWhatIsThereAndNeverWaits) {
  std::vector<uint8_t> out;
  Reply r = read(1000, &out);  // before any start
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);

  give_lines(8000);
  // The first two transfers bring 15 bytes a packet: 300 bytes.
  box().short_next_packets(box::kEndpointRecord, 20, 15);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  r = read(1000, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);

  step(20);
  r = read(1000, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 300u);
  std::vector<uint8_t> expected;
  const std::vector<uint8_t> all = interleaved(8 * 20);
  for (size_t p = 0; p < 20; ++p) expected.insert(expected.end(), all.begin() + 16 * p, all.begin() + 16 * p + 15);
  EXPECT_EQ(out, expected);

  r = read(1000, &out);  // empty again
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  step(10);
  r = read(0, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  r = read(100, &out);  // a read takes no more than it asks for
  EXPECT_EQ(r.information, 100u);
  EXPECT_EQ(read_all().size(), 60u);
  EXPECT_EQ(stop_record(), STATUS_SUCCESS);
}

// The FIFO filled by 400 transfers, then one more with a single good packet of 16 bytes. With
// less than 16 bytes of room the packet first drops as many of the oldest bytes as it brings,
// and the FIFO is as full as before; with 16 bytes of room it is stored as it is.
TEST_F(RecordTest, AtTheFifosEdgeTheOldestBytesMakeRoom) {
  struct Case {
    const char* what;
    bool first_short;  // the first packet brings 6 bytes (else none: it fails)
    size_t held;       // bytes the FIFO holds at the end
  };
  for (const Case& c : {Case{"ten bytes short of full", true, 63990}, Case{"room for one packet", false, 64000}}) {
    SCOPED_TRACE(c.what);
    constexpr size_t packets = 4010;
    give_lines(8 * packets);
    const uint64_t first = machine().frame() + 1;  // the first transfer's first frame
    if (c.first_short) {
      box().short_packets(box::kEndpointRecord, first, 1, 6);
    } else {
      box().fail_packets(box::kEndpointRecord, first, 1, USBD_STATUS_CRC);
    }
    box().fail_packets(box::kEndpointRecord, first + 4001, 9, USBD_STATUS_CRC);
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    step(packets);

    // What the box delivered, packet by packet.
    const std::vector<uint8_t> all = interleaved(8 * packets);
    std::vector<uint8_t> delivered;
    if (c.first_short) delivered.insert(delivered.end(), all.begin(), all.begin() + 6);
    delivered.insert(delivered.end(), all.begin() + 16, all.begin() + 16 * 4001);
    const std::vector<uint8_t> kept(delivered.end() - long(c.held), delivered.end());
    EXPECT_EQ(read_all(), kept);

    EXPECT_EQ(stop_record(), STATUS_SUCCESS);
    box().clear_faults();
  }
}

// While a stop waits, the transfers under way still bring bytes into the FIFO: reads give none
// of them.
TEST_F(RecordTest, ReadsDuringAStopGiveNothingThoughTheBoxSendsMore) {
  give_lines(8000);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  step(30);
  ASSERT_EQ(read_all().size(), 16u * 30);
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread stopper([&] {
    status = control(ZQ_USB_R_IOCTL_STOP_RECORD).status;
    done = true;
  });
  ASSERT_TRUE(machine().wait_for_timed_waits(1));
  const uint64_t sent = box().in_packets();
  step(10);  // a transfer comes back with 160 bytes
  EXPECT_EQ(box().in_packets(), sent + 10);
  EXPECT_FALSE(done.load());
  std::vector<uint8_t> out;
  Reply r = read(1000, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  while (!done) {
    step(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stopper.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(read(1000, &out).information, 0u);
}

TEST_F(RecordTest, AfterStopReadsGiveNothingAndWhatWasNotReadIsDiscarded) {
  give_lines(8000);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  step(100);  // 1600 bytes wait in the FIFO
  const uint64_t sent_before_stop = box().in_packets();
  ASSERT_EQ(stop_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 0u);
  const uint64_t sent = box().in_packets();  // the transfers under way when the stop came
  EXPECT_GT(sent, sent_before_stop);
  std::vector<uint8_t> out;
  Reply r = read(1000, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  step(100);
  r = read(1000, &out);
  EXPECT_EQ(r.information, 0u);

  // The next start records from where the box is; none of the discarded bytes come.
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  step(50);
  std::vector<uint8_t> got = read_all();
  const std::vector<uint8_t> all = interleaved(8000);
  ASSERT_EQ(got.size(), 16u * 50);
  EXPECT_EQ(got, std::vector<uint8_t>(all.begin() + long(16 * sent), all.begin() + long(16 * (sent + 50))));
  EXPECT_EQ(stop_record(), STATUS_SUCCESS);
}

TEST_F(RecordTest, FailedPacketsAndTransfersAreDroppedAndTheStreamRunsOn) {
  give_lines(4000);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  const uint64_t first = machine().frame() + 1;
  // A packet error loses that packet's bytes only; ten in a row fail the third transfer whole,
  // which then ends.
  box().fail_packets(box::kEndpointRecord, first + 3, 1, USBD_STATUS_CRC);
  box().fail_packets(box::kEndpointRecord, first + 20, 10, USBD_STATUS_XACT_ERROR);
  step(100);
  EXPECT_EQ(in_flight(), 3u);

  std::vector<uint8_t> got = read_all();
  std::vector<uint8_t> expected = interleaved(8 * 100);
  expected.erase(expected.begin() + 16 * 20, expected.begin() + 16 * 30);  // the failed transfer
  expected.erase(expected.begin() + 16 * 3, expected.begin() + 16 * 4);    // the lost packet
  EXPECT_EQ(got, expected);

  // Still recording: a start is busy, and the stop ends when the three are back.
  EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(in_flight(), 3u);
  EXPECT_EQ(stop_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(start_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(stop_record(), STATUS_SUCCESS);
}

TEST_F(RecordTest, UnplugWhileStreamingEndsEverythingAndTheRemovalLeavesNothing) {
  give_lines(8000);
  ASSERT_EQ(write(0, line_bytes(0, 1000)).information, 1000u);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(25);
  EXPECT_EQ(in_flight(), 8u);
  unplug();
  machine().settle();
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);

  // Refused at the door from now on.
  std::vector<uint8_t> out;
  EXPECT_EQ(read(100, &out).status, STATUS_DELETE_PENDING);
  EXPECT_EQ(write(0, line_bytes(0, 10)).status, STATUS_DELETE_PENDING);
  EXPECT_EQ(control(ZQ_USB_R_IOCTL_STOP_RECORD).status, STATUS_DELETE_PENDING);

  // The last handle closed: the removal frees the device with every slot of both streams.
  close(handle());
  machine().settle();
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  EXPECT_EQ(sim::irps_alive(), 0u);
}

}  // namespace
}  // namespace wdmtest

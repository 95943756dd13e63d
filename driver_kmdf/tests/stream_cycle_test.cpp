// Starting and stopping the streams: stop lets the transfers in flight finish without resending
// them, a start while they still drain runs beside them, reads after a stop return nothing until
// the next start, failed allocations in either set-up leave nothing behind, and sends the
// framework refuses are released on the spot.
#include <map>

#include "sim/kmdf.h"
#include "stream_support.h"

namespace {

using zqtest::interleaved;
using zqtest::line_bytes;
using zqtest::Reply;
using zqtest::StreamTest;

size_t collections_alive() {
  size_t n = 0;
  for (const std::string& o : sim::kmdf::objects_alive()) n += o.rfind("WDFCOLLECTION ", 0) == 0;
  return n;
}

TEST_F(StreamTest, RecordStopStartCyclesKeepTheStreamWholeAndInOrder) {
  constexpr size_t pairs = 3 * 8000;
  box().set_alaw(0, line_bytes(0, pairs));
  box().set_alaw(1, line_bytes(1, pairs));
  std::vector<uint8_t> got, part;
  auto read_into = [&] {
    part = read_all();
    got.insert(got.end(), part.begin(), part.end());
  };

  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  step(95);
  read_into();
  ASSERT_EQ(stop_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);  // draining: nothing is resent
  sim::clear_traces();
  Reply r = read(100, &part);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("Record is already stopped! \n"));

  // A start while the four still drain: they finish beside the new four and are not resent.
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 8u);
  EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
  step(45);
  EXPECT_EQ(in_flight(), 4u);
  read_into();

  // Stop, let it drain, start: the same again, twice over, and a stop and a start with
  // the previous drain still going.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(stop_record(), STATUS_SUCCESS);
    step(cycle == 2 ? 3 : 60);
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    ASSERT_EQ(stop_record(), STATUS_SUCCESS);
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    step(200);
    read_into();
  }
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_LE(collections_alive(), 2u);  // the bookkeeping of finished starts does not pile up

  // Nothing recorded was lost and nothing came twice or out of order.
  for (int polls = 0; got.size() < 2 * pairs && polls < 100; ++polls) {
    step(100);
    read_into();
  }
  ASSERT_GE(got.size(), 2 * pairs);
  got.resize(2 * pairs);  // silence follows the lines' bytes
  EXPECT_EQ(got, interleaved(pairs));
}

TEST_F(StreamTest, PlayStopStartCyclesResendOnlyTheRunningStream) {
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(35);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);  // while the first four drain
  EXPECT_EQ(in_flight(), 8u);
  step(45);
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(start_play(), STATUS_DEVICE_BUSY);

  // The running stream plays what is written.
  const std::vector<uint8_t> samples = line_bytes(0, 800);
  box().take_played(0);
  ASSERT_EQ(write(0, samples).information, 800u);
  step(600);  // 60 transfers: past a 50th resend and a multiple of 8000 bytes, whatever came before
  std::vector<uint8_t> played = box().take_played(0);
  auto first = std::search(played.begin(), played.end(), samples.begin(), samples.end());
  EXPECT_NE(first, played.end());

  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  step(45);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_LE(collections_alive(), 2u);
  // The driver-wide counters: every 50th resend and every 8000 bytes are traced.
  bool resends = false, bytes = false;
  for (const std::string& t : sim::traces()) {
    int n = 0;
    if (std::sscanf(t.c_str(), "request counts of send overed = %d\n", &n) == 1) resends = resends || n % 50 == 0;
    if (std::sscanf(t.c_str(), "Write data len = %d\n", &n) == 1) bytes = bytes || n % 8000 == 0;
  }
  EXPECT_TRUE(resends);
  EXPECT_TRUE(bytes);
}

// One scripted failure in a set-up; how many sub-requests go out despite it.
struct SetupFailure {
  const char* what;
  sim::kmdf::Call call;  // kCount: the transfer buffer's pool allocation instead
  uint32_t nth;
  size_t sent;
  const char* record_trace;
  const char* play_trace;
};

void PrintTo(const SetupFailure& f, std::ostream* os) { *os << f.what; }

class SetupFailureTest : public StreamTest, public testing::WithParamInterface<SetupFailure> {
 protected:
  void TearDown() override {
    sim::kmdf::clear_call_failures();
    StreamTest::TearDown();
  }
  void script(const SetupFailure& f) {
    if (f.call == sim::kmdf::Call::kCount) {
      sim::pool_fail(sim::pool_tag("zqus"), f.nth);
    } else {
      sim::kmdf::fail_call(f.call, STATUS_INSUFFICIENT_RESOURCES, f.nth);
    }
  }
  void check(NTSTATUS start_status, const char* text, const char* ends) {
    const SetupFailure& f = GetParam();
    EXPECT_EQ(start_status, STATUS_SUCCESS);  // the control request succeeds whatever happened
    EXPECT_EQ(in_flight(), f.sent);
    EXPECT_TRUE(traced(text)) << text;
    EXPECT_TRUE(traced(ends));
  }
};

TEST_P(SetupFailureTest, RecordSetUpLeavesNothingBehind) {
  const SetupFailure& f = GetParam();
  box().set_alaw(0, line_bytes(0, 8000));
  script(f);
  check(start_record(), f.record_trace, "PerformReadIsochTransfer -- ends\n");
  sim::pool_fail_clear();
  sim::kmdf::clear_call_failures();
  step(30);
  if (f.sent == 0) {
    EXPECT_EQ(start_record(), STATUS_SUCCESS);  // nothing is recording
  } else {
    EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(read_all().empty());  // what went out records
  }
  ASSERT_EQ(stop_record(), STATUS_SUCCESS);
  step(50);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("zqus")).blocks, 0u);
}

TEST_P(SetupFailureTest, PlaySetUpLeavesNothingBehind) {
  const SetupFailure& f = GetParam();
  script(f);
  check(start_play(), f.play_trace, "PerformFullSpeedIsochTransfer -- ends\n");
  sim::pool_fail_clear();
  sim::kmdf::clear_call_failures();
  step(30);
  EXPECT_EQ(start_play(), f.sent == 0 ? STATUS_SUCCESS : STATUS_DEVICE_BUSY);
  ASSERT_EQ(stop_play(), STATUS_SUCCESS);
  step(50);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("zqus")).blocks, 0u);
}

using sim::kmdf::Call;
const SetupFailure kSetupFailures[] = {
    {"collection", Call::kCollectionCreate, 1, 0, "WdfCollectionCreate failed with status 0xc000009a\n",
     "WdfCollectionCreate failed with status 0xc000009a\n"},
    {"lock", Call::kSpinLockCreate, 1, 0, "WdfSpinLockCreate failed with status 0xc000009a\n",
     "WdfSpinLockCreate failed with status 0xc000009a\n"},
    {"first_request", Call::kRequestCreate, 1, 0, "InitIsoRead:WdfRequestCreate failed 0xc000009a\n",
     "WdfRequestCreate failed 0xc000009a\n"},
    {"fourth_request", Call::kRequestCreate, 4, 3, "InitIsoRead:WdfRequestCreate failed 0xc000009a\n",
     "WdfRequestCreate failed 0xc000009a\n"},
    {"first_block", Call::kMemoryCreate, 1, 0, "InitIsoRead:Failed to alloc MemoryBuffer for suburb\n",
     "Failed to alloc MemoryBuffer for suburb\n"},
    {"third_block", Call::kMemoryCreate, 3, 2, "InitIsoRead:Failed to alloc MemoryBuffer for suburb\n",
     "Failed to alloc MemoryBuffer for suburb\n"},
    {"first_buffer", Call::kCount, 1, 0, "InitIsoRead:Failed to alloc MemoryBuffer for suburb\n",
     "Failed to alloc MemoryBuffer for suburb\n"},
    {"second_buffer", Call::kCount, 2, 1, "InitIsoRead:Failed to alloc MemoryBuffer for suburb\n",
     "Failed to alloc MemoryBuffer for suburb\n"},
    {"first_add", Call::kCollectionAdd, 1, 0, "InitIsoRead:WdfCollectionAdd failed 0xc000009a\n",
     "WdfCollectionAdd failed 0xc000009a\n"},
    {"fourth_add", Call::kCollectionAdd, 4, 3, "InitIsoRead:WdfCollectionAdd failed 0xc000009a\n",
     "WdfCollectionAdd failed 0xc000009a\n"},
};

INSTANTIATE_TEST_SUITE_P(EveryStep, SetupFailureTest, testing::ValuesIn(kSetupFailures),
                         [](const testing::TestParamInfo<SetupFailure>& i) { return std::string(i.param.what); });

// Sends the framework refuses: those of the set-up, or the first resend. A refused sub-request
// never reaches a completion routine, so the driver releases it at once, with the traces of a
// failed transfer; the stream runs on with the others and still ends when none is left.
struct RefusedSend {
  const char* what;
  bool play;
  uint32_t nth;    // the first refused send from the start on
  uint32_t count;  // refused sends
  size_t left;     // sub-requests in flight once the refusals are past
};

void PrintTo(const RefusedSend& r, std::ostream* os) { *os << r.what; }

class RefusedSendTest : public StreamTest, public testing::WithParamInterface<RefusedSend> {
 protected:
  void TearDown() override {
    sim::kmdf::clear_call_failures();
    StreamTest::TearDown();
  }
};

TEST_P(RefusedSendTest, ReleasesTheSubRequestAndTheStreamStillEnds) {
  const RefusedSend& r = GetParam();
  const UCHAR* running = r.play ? &context()->playing : &context()->recording;
  auto start = [&] { return r.play ? start_play() : start_record(); };
  sim::kmdf::fail_call(sim::kmdf::Call::kRequestSend, STATUS_INVALID_DEVICE_STATE, r.nth, r.count);
  ASSERT_EQ(start(), STATUS_SUCCESS);
  step(15);  // past the first completions and their resends
  EXPECT_EQ(in_flight(), r.left);
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("zqus")).blocks, r.left);
  const char* const texts[2][4] = {
      {"QueueIsocRead_Z: WdfRequestSend failed with status code 0xC0000184\n",
       "Submission of Isoc Read URB FAILED (status=C0000184)\n",
       "IsoReadComplete_Z:read-write irp failed with status C0000184\n", "IsoReadComplete_Z:urb header status 0\n"},
      {"QueueIsocWrite_Z: WdfRequestSend failed with status code 0xC0000184\n",
       "Submission of Isoc Write URB FAILED (status=C0000184)\n",
       "IsoWriteComplete_Z: read-write irp failed with status C0000184\n", "IsoWriteComplete_Z: urb header status 0\n"},
  };
  for (const char* text : texts[r.play]) EXPECT_EQ(traced_count(text), r.count) << text;
  const char* no_more = r.play ? "IsoWriteComplete_Z: no more pending sub requests.\n"
                               : "IsoReadComplete_Z: no more pending sub requests.\n";
  if (r.left == 0) {
    EXPECT_FALSE(*running);
    EXPECT_TRUE(traced(no_more));
  } else {
    EXPECT_TRUE(*running);
    EXPECT_EQ(start(), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(traced(no_more));
    ASSERT_EQ(r.play ? stop_play() : stop_record(), STATUS_SUCCESS);
    step(50);
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_TRUE(traced(no_more));
  }
  // Nothing is left of the stream, and the next start streams in full.
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("zqus")).blocks, 0u);
  ASSERT_EQ(start(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);
}

const RefusedSend kRefusedSends[] = {
    {"record_set_up", false, 1, 4, 0}, {"record_first_of_set_up", false, 1, 1, 3}, {"record_resend", false, 5, 1, 3},
    {"play_set_up", true, 1, 4, 0},    {"play_first_of_set_up", true, 1, 1, 3},    {"play_resend", true, 5, 1, 3},
};

INSTANTIATE_TEST_SUITE_P(Streams, RefusedSendTest, testing::ValuesIn(kRefusedSends),
                         [](const testing::TestParamInfo<RefusedSend>& i) { return std::string(i.param.what); });

}  // namespace

// Starting and stopping the streams: a start while running is busy and adds nothing; a stop of
// an idle stream answers at once; a stop whose transfers never come back times out after 200 ms
// and leaves nothing that fools the next stop; each allocation of a start failing in turn; the
// slots every start adds, kept until the removal; completions that allocate nothing.
#include <cstdio>
#include <string>

#include "stream_support.h"

namespace wdmtest {
namespace {

// The driver's stopped events, which no request of the application reaches: a test gives the
// signal of a transfer that comes back after its stop has timed out by hand, since no transfer
// of the virtual box outlives a 200 ms stop (each is back within 40 frames).
template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
struct RecordStopped {
  using type = KEvent* BoxDevice::*;
  friend type reach(RecordStopped);
};
struct PlayStopped {
  using type = KEvent* BoxDevice::*;
  friend type reach(PlayStopped);
};
template struct Reach<RecordStopped, &BoxDevice::record_stopped>;
template struct Reach<PlayStopped, &BoxDevice::play_stopped>;

struct Stream {
  const char* name;
  ULONG start;
  ULONG stop;
  uint8_t endpoint;
  bool record;
};
const Stream kRecord{"Record", ZQ_USB_R_IOCTL_START_RECORD, ZQ_USB_R_IOCTL_STOP_RECORD, box::kEndpointRecord, true};
const Stream kPlay{"Play", ZQ_USB_R_IOCTL_START_PLAY, ZQ_USB_R_IOCTL_STOP_PLAY, box::kEndpointPlay, false};

void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

class CycleTest : public StreamTest, public ::testing::WithParamInterface<Stream> {
 protected:
  NTSTATUS start() { return control(GetParam().start).status; }
  NTSTATUS stop(uint64_t* frames = nullptr) { return StreamTest::stop(GetParam().stop, frames).status; }
  // Packets the box saw on the stream's endpoint.
  uint64_t packets() { return GetParam().record ? box().in_packets() : box().out_packets(); }
};

std::string stream_name(const ::testing::TestParamInfo<Stream>& info) { return info.param.name; }

TEST_P(CycleTest, StartWhileRunningIsBusyAndAddsNoTransfer) {
  box().set_alaw(0, line_bytes(0, 4000));
  box().set_alaw(1, line_bytes(1, 4000));
  ASSERT_EQ(start(), STATUS_SUCCESS);
  step(15);
  Reply r = control(GetParam().start);
  EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(in_flight(), 4u);
  step(105);
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(packets(), 120u);  // one packet a frame, neither more nor fewer
  if (GetParam().record) {
    EXPECT_EQ(read_all(), interleaved(8 * 120));  // undisturbed
  }
  EXPECT_EQ(stop(), STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_P(CycleTest, StopOfAnIdleStreamAnswersAtOnceWithoutAPipeReset) {
  const uint32_t resets = pipe_resets();
  uint64_t frames = 99;
  EXPECT_EQ(stop(&frames), STATUS_SUCCESS);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(pipe_resets(), resets);

  // A start of playing resets the play pipe first; a stop of a running stream resets its pipe.
  ASSERT_EQ(start(), STATUS_SUCCESS);
  EXPECT_EQ(pipe_resets(), resets + (GetParam().record ? 0u : 1u));
  step(20);
  EXPECT_EQ(stop(), STATUS_SUCCESS);
  EXPECT_EQ(pipe_resets(), resets + (GetParam().record ? 1u : 2u));
  // Stopped is idle again.
  EXPECT_EQ(stop(&frames), STATUS_SUCCESS);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(pipe_resets(), resets + (GetParam().record ? 1u : 2u));
}

// Transfers that end without coming back to a stop (failed, or cancelled by a port reset)
// leave the stream running with none in flight: its stop waits its 200 ms and answers
// STATUS_TIMEOUT, and the stream can start again.
TEST_P(CycleTest, StopTimesOutWhenNoTransferComesBack) {
  for (bool port_reset : {false, true}) {
    SCOPED_TRACE(port_reset ? "port reset" : "failed transfers");
    ASSERT_EQ(start(), STATUS_SUCCESS);
    step(20);  // the next transfer starts with the next frame
    if (port_reset) {
      ASSERT_EQ(control(ZQ_USB_R_IOCTL_RESET_USB).status, STATUS_SUCCESS);
      machine().settle();
    } else {
      box().fail_next_packets(GetParam().endpoint, 40, USBD_STATUS_XACT_ERROR);
      step(50);
    }
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_EQ(start(), STATUS_DEVICE_BUSY);  // still running, for all the driver knows

    uint64_t frames = 0;
    EXPECT_EQ(stop(&frames), STATUS_TIMEOUT);
    EXPECT_GE(frames, 200u);
    EXPECT_LE(frames, 210u);  // a stopping thread slow to return on a busy machine

    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(in_flight(), 4u);
    step(20);
    EXPECT_EQ(stop(), STATUS_SUCCESS);
    EXPECT_EQ(in_flight(), 0u);
  }
}

// The last transfer of a stop that timed out signals its event when it comes back at last; the
// next start clears it, so the next stop still waits for its own transfers.
TEST_P(CycleTest, NextStopIsNotFooledByALateSignal) {
  ASSERT_EQ(start(), STATUS_SUCCESS);
  step(15);
  ASSERT_EQ(control(ZQ_USB_R_IOCTL_RESET_USB).status, STATUS_SUCCESS);
  machine().settle();
  ASSERT_EQ(stop(), STATUS_TIMEOUT);
  KEvent* BoxDevice::*event = GetParam().record ? reach(RecordStopped{}) : reach(PlayStopped{});
  (device()->*event)->Set();  // the late signal

  ASSERT_EQ(start(), STATUS_SUCCESS);
  step(15);
  EXPECT_EQ(in_flight(), 4u);
  uint64_t frames = 0;
  EXPECT_EQ(stop(&frames), STATUS_SUCCESS);
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(in_flight(), 0u);  // every transfer was back before the stop answered
}

INSTANTIATE_TEST_SUITE_P(Streams, CycleTest, ::testing::Values(kRecord, kPlay), stream_name);

// One allocation of a start failing: the transfers already submitted run on and a stop ends
// them; nothing of the slot whose allocation failed stays. Before its slots a start of playing
// resets the play pipe, with a URB of the driver's and an IRP of its own; the application's
// request is the first IRP of either start.
struct StartFailure {
  std::string name;
  Stream stream;
  ULONG tag;
  uint32_t nth;      // among the start's allocations with the tag
  size_t submitted;  // transfers that went out
  bool pipe_reset;   // the start reset the play pipe
};

void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

std::vector<StartFailure> start_failures() {
  std::vector<StartFailure> v;
  for (const Stream& s : {kRecord, kPlay}) {
    const uint32_t before_slots = s.record ? 0 : 1;  // the pipe reset's URB
    const char* parts[] = {"buffer", "urb", "slot"};
    for (uint32_t k = 0; k < 4 * kSlotBlocks; k++) {
      v.push_back({std::string(s.name) + "Transfer" + std::to_string(k / 3 + 1) + parts[k % 3], s, kWdmTag,
                   before_slots + k + 1, k / 3, !s.record});
    }
    for (uint32_t k = 0; k < 4; k++) {
      v.push_back({std::string(s.name) + "Transfer" + std::to_string(k + 1) + "irp", s, sim::kTagIrp,
                   (s.record ? 2u : 3u) + k, k, !s.record});
    }
  }
  // The pipe reset's own allocations: the reset is not made, the start goes on.
  v.push_back({"PlayPipeResetUrb", kPlay, kWdmTag, 1, 4, false});
  v.push_back({"PlayPipeResetIrp", kPlay, sim::kTagIrp, 2, 4, false});
  return v;
}

class StartFailureTest : public StreamTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, TransfersAlreadySubmittedRunOnAndAStopEndsThem) {
  const StartFailure& f = GetParam();
  box().set_alaw(0, line_bytes(0, 8000));
  const sim::PoolUsage pool = sim::pool_usage(kWdmTag);
  const size_t irps = sim::irps_alive();
  const uint32_t resets = pipe_resets();

  sim::pool_fail(f.tag, f.nth);
  Reply r = control(f.stream.start);
  sim::pool_fail_clear();

  EXPECT_EQ(r.status, f.submitted == 4 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(in_flight(), f.submitted);
  EXPECT_EQ(pipe_resets(), resets + (f.pipe_reset ? 1u : 0u));
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, pool.blocks + kSlotBlocks * f.submitted);
  EXPECT_EQ(sim::irps_alive(), irps + f.submitted);

  const uint64_t before = f.stream.record ? box().in_packets() : box().out_packets();
  step(50);
  EXPECT_EQ(in_flight(), f.submitted);
  EXPECT_EQ((f.stream.record ? box().in_packets() : box().out_packets()) - before, f.submitted ? 50u : 0u);
  if (f.stream.record) {
    EXPECT_EQ(read_all().size(), f.submitted ? 16u * 50 : 0u);
  }

  // Running whenever a transfer went out: busy, and the stop ends them.
  if (f.submitted) {
    EXPECT_EQ(control(f.stream.start).status, STATUS_DEVICE_BUSY);
  }
  uint64_t frames = 99;
  EXPECT_EQ(stop(f.stream.stop, &frames).status, STATUS_SUCCESS);
  EXPECT_EQ(frames == 0, f.submitted == 0);
  EXPECT_EQ(in_flight(), 0u);

  ASSERT_EQ(control(f.stream.start).status, STATUS_SUCCESS);
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(stop(f.stream.stop).status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, StartFailureTest, ::testing::ValuesIn(start_failures()),
                         [](const ::testing::TestParamInfo<StartFailure>& i) { return i.param.name; });

// Each start allocates four new slots; the stopped stream keeps them, idle, until the removal.
// A start/stop cycle of both streams grows the driver's pool by two sets of four.
TEST_F(StreamTest, EveryStartAddsFourSlotsThatStayUntilTheRemoval) {
  const size_t slot_bytes =
      BoxDevice::kTransferBytes + GET_ISO_URB_SIZE(BoxDevice::kPacketsPerTransfer) + sizeof(StreamTransfer);
  const sim::PoolUsage base = sim::pool_usage(kWdmTag);
  const size_t irps = sim::irps_alive();
  for (size_t cycle = 1; cycle <= 5; cycle++) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    ASSERT_EQ(start_play(), STATUS_SUCCESS);
    step(25);
    ASSERT_EQ(stop_record(), STATUS_SUCCESS);
    ASSERT_EQ(stop_play(), STATUS_SUCCESS);
    const sim::PoolUsage now = sim::pool_usage(kWdmTag);
    EXPECT_EQ(now.blocks, base.blocks + cycle * 2 * 4 * kSlotBlocks);
    EXPECT_EQ(now.bytes, base.bytes + cycle * 2 * 4 * slot_bytes);
    EXPECT_EQ(sim::irps_alive(), irps + cycle * 2 * 4);
  }
  const size_t per_start = (sim::pool_usage(kWdmTag).bytes - base.bytes) / 10;
  RecordProperty("pool_bytes_per_start", std::to_string(per_start));
  std::printf("each start keeps %zu bytes of pool in %zu blocks, and 4 IRPs, until the removal\n", per_start,
              4 * kSlotBlocks);

  close(handle());
  unplug();
  machine().settle();
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  EXPECT_EQ(sim::irps_alive(), 0u);
}

// While the streams run, their completions take the bytes in and out of the FIFOs and resubmit
// the same requests: no allocation of any kind.
TEST_F(StreamTest, CompletionsAllocateNothing) {
  box().set_alaw(0, line_bytes(0, 8000));
  ASSERT_EQ(write(0, line_bytes(1, 20000)).information, 20000u);
  ASSERT_EQ(start_record(), STATUS_SUCCESS);
  ASSERT_EQ(start_play(), STATUS_SUCCESS);
  step(20);
  const uint64_t driver = sim::pool_allocation_count(kWdmTag);
  const uint64_t irps = sim::pool_allocation_count(sim::kTagIrp);
  const uint64_t mdls = sim::pool_allocation_count(sim::kTagMdl);
  const sim::PoolUsage all = sim::pool_usage();
  step(500);
  EXPECT_EQ(sim::pool_allocation_count(kWdmTag), driver);
  EXPECT_EQ(sim::pool_allocation_count(sim::kTagIrp), irps);
  EXPECT_EQ(sim::pool_allocation_count(sim::kTagMdl), mdls);
  EXPECT_EQ(sim::pool_usage().blocks, all.blocks);
  EXPECT_EQ(box().in_packets(), 520u);
  EXPECT_EQ(box().out_packets(), 520u);
  EXPECT_EQ(stop_record(), STATUS_SUCCESS);
  EXPECT_EQ(stop_play(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace wdmtest

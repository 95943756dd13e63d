// Resets while the streams run, on the free-running frame clock: transfers complete while the
// reset stops the pipes, so some have just completed and want to be sent again. RESET_DEVICE and
// RESET_USB end both streams whole, RESET_PIPE the one on its pipe, and returns; nothing of the
// old stream runs on, and a new start streams with exactly its own transfers.
#include <algorithm>
#include <chrono>
#include <thread>

#include "stream_support.h"

namespace {

using zqtest::Reply;
using zqtest::StreamTest;

class StreamResetTest : public StreamTest {
 protected:
  sim::ClockMode clock() const override { return sim::ClockMode::kFast; }

  static bool flag(const UCHAR& f) { return __atomic_load_n(&f, __ATOMIC_ACQUIRE) != 0; }
  bool recording() { return flag(context()->recording); }
  bool playing() { return flag(context()->playing); }

  // The most transfers in flight at once over `frames` frames.
  size_t most_in_flight(uint64_t frames) {
    size_t most = 0;
    machine().run_until(
        [&] {
          most = std::max(most, in_flight());
          return false;
        },
        frames);
    return most;
  }
  void let_frames_pass(uint64_t frames) {
    const uint64_t until = machine().frame() + frames;
    machine().run_until([&] { return machine().frame() >= until; }, frames + 10);
  }
};

class ResetDuringStreams : public StreamResetTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ResetDuringStreams, EndsBothStreamsWholeEveryTime) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    ASSERT_EQ(start_play(), STATUS_SUCCESS);
    let_frames_pass(5 + round % 7);
    ASSERT_EQ(control(GetParam()).status, STATUS_SUCCESS);
    EXPECT_FALSE(recording());
    EXPECT_FALSE(playing());
    // What the reset found in flight drains and is never sent again.
    ASSERT_TRUE(machine().run_until([&] { return in_flight() == 0; }, 60)) << in_flight() << " still in flight";
    ASSERT_EQ(start_record(), STATUS_SUCCESS);
    ASSERT_EQ(start_play(), STATUS_SUCCESS);
    EXPECT_LE(most_in_flight(40), 8u);
    EXPECT_EQ(start_record(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(start_play(), STATUS_DEVICE_BUSY);
    ASSERT_EQ(stop_record(), STATUS_SUCCESS);
    ASSERT_EQ(stop_play(), STATUS_SUCCESS);
    ASSERT_TRUE(machine().run_until([&] { return in_flight() == 0; }, 60));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ResetDuringStreams,
                         ::testing::Values(ULONG(ZQ_USB_R_IOCTL_RESET_DEVICE), ULONG(ZQ_USB_R_IOCTL_RESET_USB)),
                         [](const ::testing::TestParamInfo<ULONG>& i) {
                           return i.param == ZQ_USB_R_IOCTL_RESET_DEVICE ? "ResetDevice" : "ResetUsb";
                         });

struct PipeCase {
  const char* name;
  const wchar_t* file_name;
  bool record;  // the stream on that pipe
};

class ResetPipeDuringStream : public StreamResetTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(ResetPipeDuringStream, ReturnsAndEndsTheStreamOnThePipe) {
  const PipeCase& c = GetParam();
  HANDLE pipe = open(c.file_name);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(c.record ? start_record() : start_play(), STATUS_SUCCESS);
    let_frames_pass(5 + round % 5);
    ASSERT_EQ(ioctl(pipe, ZQ_USB_R_IOCTL_RESET_PIPE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(c.record ? recording() : playing());
    ASSERT_TRUE(machine().run_until([&] { return in_flight() == 0; }, 60)) << in_flight() << " still in flight";
    ASSERT_EQ(c.record ? start_record() : start_play(), STATUS_SUCCESS);
    EXPECT_LE(most_in_flight(40), 4u);
    ASSERT_EQ(c.record ? stop_record() : stop_play(), STATUS_SUCCESS);
    ASSERT_TRUE(machine().run_until([&] { return in_flight() == 0; }, 60));
  }
}

INSTANTIATE_TEST_SUITE_P(Pipes, ResetPipeDuringStream,
                         ::testing::Values(PipeCase{"Record", L"\\PIPE01", true}, PipeCase{"Play", L"\\PIPE00", false}),
                         [](const ::testing::TestParamInfo<PipeCase>& i) { return i.param.name; });

}  // namespace

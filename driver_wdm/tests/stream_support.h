// What the stream tests share: one box plugged in and started, then the frame clock stepped (a
// test decides when the box's frames run), a handle, the stream codes, reads and writes with
// their exact status and byte count, and the bytes the lines send.
//
// The starts answer at once; the stops wait up to 200 ms for the transfers, so they run on a
// thread of their own while the test steps the clock, one frame at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "BoxTest.h"
#include "box/line_pattern.h"
#include "box/wire.h"
#include "sim/kernel.h"

namespace wdmtest {

struct Reply {
  NTSTATUS status;
  ULONG_PTR information;
};

// Bytes a line sends in a test, and the record stream they make.
using box::interleaved;
using box::line_byte;
using box::line_bytes;

// One stream's four slots as the driver allocates them at every start: the 160-byte buffer,
// the URB with its 10 packets and the slot itself, from the driver's pool; the IRPs are the
// kernel's.
constexpr size_t kSlotBlocks = 3;

class StreamTest : public BoxTest {
 protected:
  void SetUp() override {
    BoxTest::SetUp();
    ASSERT_EQ(plug(), STATUS_SUCCESS);  // on the fast clock: the start-up runs by itself
    machine().set_clock_mode(clock());
    handle_ = open();
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }

  void TearDown() override {
    if (machine_) machine().set_clock_mode(sim::ClockMode::kFast);  // the removal runs by itself
    BoxTest::TearDown();
  }

  virtual sim::ClockMode clock() const { return sim::ClockMode::kStepped; }

  box::VoiceBox& box() { return box_; }
  HANDLE handle() const { return handle_; }

  Reply control(ULONG code, const std::vector<uint8_t>& in = {}) {
    std::vector<uint8_t> input = in;
    ULONG_PTR information = 0xBAD;
    NTSTATUS s =
        ioctl(handle_, code, input.empty() ? nullptr : input.data(), ULONG(input.size()), nullptr, 0, &information);
    return Reply{s, information};
  }
  NTSTATUS start_record() { return control(ZQ_USB_R_IOCTL_START_RECORD).status; }
  NTSTATUS start_play() { return control(ZQ_USB_R_IOCTL_START_PLAY).status; }

  // A request that may wait on the clock, on a thread of its own, while this thread steps the
  // clock one frame at a time whenever something waits on time. *frames: the frames stepped.
  template <class F>
  Reply stepping(F request, uint64_t* frames = nullptr) {
    if (machine().clock_mode() != sim::ClockMode::kStepped) {
      if (frames) *frames = 0;
      return request();
    }
    std::atomic<bool> done{false};
    Reply r{};
    std::thread caller([&] {
      r = request();
      done = true;
    });
    uint64_t n = 0;
    while (!done && n < 10000) {
      if (machine().timed_waits() > 0) {
        machine().step();
        ++n;
        // Let a waiter that the frame woke return before the next one.
        for (int i = 0; i < 20 && !done && machine().timed_waits() > 0; i++)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    caller.join();
    if (frames) *frames = n;
    return r;
  }
  Reply stop(ULONG code, uint64_t* frames = nullptr) {
    return stepping([&] { return control(code); }, frames);
  }
  NTSTATUS stop_record(uint64_t* frames = nullptr) { return stop(ZQ_USB_R_IOCTL_STOP_RECORD, frames).status; }
  NTSTATUS stop_play(uint64_t* frames = nullptr) { return stop(ZQ_USB_R_IOCTL_STOP_PLAY, frames).status; }

  // One read of up to n bytes; *out holds what came.
  Reply read(ULONG n, std::vector<uint8_t>* out) {
    out->assign(n, 0xEE);
    ULONG_PTR information = 0xBAD;
    NTSTATUS s = BoxTest::read(handle_, n ? out->data() : nullptr, n, &information);
    out->resize(NT_SUCCESS(s) && information <= n ? information : 0);
    return Reply{s, information};
  }
  // Reads until the FIFO is empty.
  std::vector<uint8_t> read_all() {
    std::vector<uint8_t> all, part;
    for (;;) {
      Reply r = read(4096, &part);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      if (r.status != STATUS_SUCCESS || part.empty()) return all;
      all.insert(all.end(), part.begin(), part.end());
    }
  }

  // The channel byte, then the samples.
  Reply write_raw(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> b = bytes;
    ULONG_PTR information = 0xBAD;
    NTSTATUS s = BoxTest::write(handle_, b.empty() ? nullptr : b.data(), ULONG(b.size()), &information);
    return Reply{s, information};
  }
  Reply write(uint8_t channel, const std::vector<uint8_t>& samples) {
    // Filled in place (GCC 12 misreads an insert after a sized construction as an
    // out-of-bounds copy).
    std::vector<uint8_t> b(1 + samples.size());
    b[0] = channel;
    std::copy(samples.begin(), samples.end(), b.begin() + 1);
    return write_raw(b);
  }

  void step(uint64_t frames) { machine().step(frames); }
  size_t in_flight() { return machine().transfers_in_flight(0); }
  uint32_t pipe_resets() { return box_.state().pipe_resets; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace wdmtest

// What the stream tests share: a machine with one box and the driver loaded, a handle on the
// box, the stream's control codes, reads and writes through the NT calls beneath ReadFile and
// WriteFile (which give the exact status and byte count), and the driver's trace lines. The
// frame clock is stepped: a test decides when the box's frames run.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ZqUsbTest.h"
#include "box/line_pattern.h"
#include "box/wire.h"
#include "sim/kernel.h"

namespace zqtest {

struct Reply {
  NTSTATUS status;
  ULONG_PTR information;
};

// Bytes a line sends in a test, and the record stream they make.
using box::interleaved;
using box::line_byte;
using box::line_bytes;

class StreamTest : public ZqUsbTest {
 protected:
  void SetUp() override {
    ZqUsbTest::SetUp();
    ASSERT_EQ(plug(port()), STATUS_SUCCESS);  // on the fast clock: start-up's transfers run by themselves
    machine().set_clock_mode(clock());
    handle_ = open();
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    sim::clear_traces();
  }

  void TearDown() override {
    if (machine_) machine().set_clock_mode(sim::ClockMode::kFast);  // removal runs by itself
    ZqUsbTest::TearDown();
  }

  virtual sim::ClockMode clock() const { return sim::ClockMode::kStepped; }

  unsigned port() const { return 0; }
  box::VoiceBox& box() { return box_; }
  HANDLE handle() const { return handle_; }

  Reply control(ULONG code) {
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_PENDING;
    iosb.Information = 0xBAD;
    NTSTATUS status = NtDeviceIoControlFile(handle_, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, nullptr, 0);
    EXPECT_EQ(status, iosb.Status);
    return Reply{status, iosb.Information};
  }
  NTSTATUS start_record() { return control(ZQ_USB_R_IOCTL_START_RECORD).status; }
  NTSTATUS stop_record() { return control(ZQ_USB_R_IOCTL_STOP_RECORD).status; }
  NTSTATUS start_play() { return control(ZQ_USB_R_IOCTL_START_PLAY).status; }
  NTSTATUS stop_play() { return control(ZQ_USB_R_IOCTL_STOP_PLAY).status; }

  // One read of up to n bytes; *out holds what came.
  Reply read(ULONG n, std::vector<uint8_t>* out) {
    out->assign(n, 0xEE);
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_PENDING;
    iosb.Information = 0xBAD;
    NTSTATUS status =
        NtReadFile(handle_, nullptr, nullptr, nullptr, &iosb, n ? out->data() : nullptr, n, nullptr, nullptr);
    EXPECT_EQ(status, iosb.Status);
    out->resize(NT_SUCCESS(status) && iosb.Information <= n ? iosb.Information : 0);
    return Reply{status, iosb.Information};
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
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_PENDING;
    iosb.Information = 0xBAD;
    NTSTATUS status = NtWriteFile(handle_, nullptr, nullptr, nullptr, &iosb, b.empty() ? nullptr : b.data(),
                                  ULONG(b.size()), nullptr, nullptr);
    EXPECT_EQ(status, iosb.Status);
    return Reply{status, iosb.Information};
  }
  Reply write(uint8_t channel, const std::vector<uint8_t>& samples) {
    std::vector<uint8_t> b(1, channel);
    b.insert(b.end(), samples.begin(), samples.end());
    return write_raw(b);
  }

  void step(uint64_t frames) { machine().step(frames); }
  size_t in_flight() { return machine().transfers_in_flight(port()); }

  // The driver prints its texts after a separate "ZqUsb: " prefix.
  static size_t traced_count(const std::string& text) {
    std::vector<std::string> t = sim::traces();
    size_t n = 0;
    for (size_t i = 1; i < t.size(); i++) {
      if (t[i] == text && t[i - 1] == "ZqUsb: ") ++n;
    }
    return n;
  }
  static bool traced(const std::string& text) { return traced_count(text) > 0; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace zqtest

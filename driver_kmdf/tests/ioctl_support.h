// What the control-code tests share: the driver's fixture with one box started and a handle on
// it, device-control requests through the NT call beneath DeviceIoControl (which gives the exact
// status and byte count), and the driver's state where the application cannot see it.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Private.h"
#include "ZqUsbIoctl.h"
#include "ZqUsbTest.h"
#include "sim/kernel.h"

namespace zqtest {

struct Reply {
  NTSTATUS status;
  ULONG_PTR information;
};

// A box plugged in and started, one handle opened without a pipe, and the logs cleared.
class IoctlTest : public ZqUsbTest {
 protected:
  void SetUp() override {
    ZqUsbTest::SetUp();
    ASSERT_EQ(plug(port()), STATUS_SUCCESS);
    handle_ = open();
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    box_.clear_setup_log();
    machine().clear_pdo_requests(port());
    machine().clear_control_log(port());
    sim::clear_traces();
  }

  unsigned port() const { return 0; }
  box::VoiceBox& box() { return box_; }
  PDEVICE_CONTEXT device_context() { return context(port()); }
  HANDLE handle() const { return handle_; }

  Reply ioctl_on(HANDLE h, ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_PENDING;
    iosb.Information = 0xBAD;
    std::vector<uint8_t> input = in;
    NTSTATUS status = NtDeviceIoControlFile(
        h, nullptr, nullptr, nullptr, &iosb, code, input.empty() ? nullptr : input.data(), ULONG(input.size()),
        out == nullptr || out->empty() ? nullptr : out->data(), out == nullptr ? 0 : ULONG(out->size()));
    EXPECT_EQ(status, iosb.Status);
    return Reply{status, iosb.Information};
  }
  Reply ioctl(ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    return ioctl_on(handle_, code, in, out);
  }

  // The dispatcher's first line goes out without the prefix.
  static bool traced_bare(const std::string& text) {
    std::vector<std::string> t = sim::traces();
    for (size_t i = 0; i < t.size(); i++) {
      if (t[i] == text && (i == 0 || t[i - 1] != "ZqUsb: ")) return true;
    }
    return false;
  }
  static void clear_traces() { sim::clear_traces(); }

  // The driver's own state, for what the application cannot reach.
  SampleFifo* play_fifo(int channel) {
    return channel == 0 ? device_context()->m_pWriteFifo0 : device_context()->m_pWriteFifo1;
  }
  void fill_play_fifos(LONG count) {
    std::vector<uint8_t> bytes(size_t(count), 0x55);
    for (int c = 0; c < 2; c++) {
      play_fifo(c)->Reset();
      ASSERT_EQ(play_fifo(c)->Write(bytes.data(), count), count);
    }
  }
  bool all_pipes_started() {
    PDEVICE_CONTEXT c = device_context();
    for (UCHAR i = 0; i < c->NumberConfiguredPipes; i++) {
      WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(c->UsbInterface, i, nullptr);
      if (pipe == nullptr || WdfIoTargetGetState(WdfUsbTargetPipeGetIoTarget(pipe)) != WdfIoTargetStarted) return false;
    }
    return c->NumberConfiguredPipes != 0;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace zqtest

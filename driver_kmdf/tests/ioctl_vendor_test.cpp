// The vendor-request codes through the application API: the setup packet the box receives, the
// status and byte count the caller gets, the box's reply passed on unchanged, and the traces.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ioctl_support.h"

namespace {

using zqtest::IoctlTest;
using zqtest::Reply;

// One row per vendor-request code. Codes and request numbers are written out rather than taken
// from the header, so that the table also checks the header.
struct VendorRow {
  const char* name;  // as the handler's traces spell it
  ULONG code;
  bool takes_selector;
  bool in;
  uint8_t request;
  uint32_t reply;  // IN: bytes the box answers and the caller gets
};

const VendorRow kVendorRows[] = {
    {"GET_DTMF", 0x222008, true, true, 10, 8},
    {"GET_FSK", 0x22200C, true, true, 3, 64},
    {"OFFHOOK", 0x222018, true, false, 17, 0},
    {"ONHOOK", 0x22201C, true, false, 16, 0},
    {"READ_STATUS", 0x222030, false, true, 12, 4},
    {"GET_SHK2SHK1", 0x222048, false, true, 18, 4},
    {"STOP_FSK", 0x22204C, true, false, 20, 0},
    {"START_FSK", 0x222050, true, false, 19, 0},
    {"GET_BOARD_CODE", 0x222058, false, true, 22, 1},
    {"GET_BOARD_TYPE", 0x22205C, false, true, 23, 1},
    {"SWITCH", 0x222060, true, false, 24, 0},
    {"ENABLE_DTMF", 0x222064, true, false, 25, 0},
    {"DISABLE_DTMF", 0x222068, true, false, 26, 0},
    {"ENABLE_TONE", 0x22206C, true, false, 27, 0},
    {"DISABLE_TONE", 0x222070, true, false, 28, 0},
    {"ENABLE_AUTO_RESET", 0x222088, false, false, 34, 0},
    {"DISABLE_AUTO_RESET", 0x22208C, false, false, 35, 0},
};

// Keeps the test names free of the row's bytes.
void PrintTo(const VendorRow& row, std::ostream* os) { *os << row.name; }

std::string handler(const VendorRow& row) { return std::string("ZQ_USB_R_IOCTL_") + row.name + "_Handler"; }

class VendorCodeTest : public IoctlTest, public ::testing::WithParamInterface<VendorRow> {
 protected:
  // Reports that differ from byte to byte and between the lines, so that a wrong line or a
  // shifted copy shows.
  void SetUp() override {
    IoctlTest::SetUp();
    std::vector<uint8_t> dtmf(8), fsk(64);
    for (size_t i = 0; i < dtmf.size(); i++) dtmf[i] = uint8_t(0xA0 + i);
    for (size_t i = 0; i < fsk.size(); i++) fsk[i] = uint8_t(0x40 + 3 * i);
    box().set_dtmf_report(1, dtmf);
    box().set_fsk_report(1, fsk);
    box().set_dtmf_report(0, std::vector<uint8_t>(8, 0x11));
    box().set_fsk_report(0, std::vector<uint8_t>(64, 0x22));
    box().set_status_word(0x44332211);
    box().set_hook_state_word(0x88776655);
    box().set_board_code(0x5A);
    box().set_board_type(0xA5);
  }

  std::vector<uint8_t> expected_reply(const VendorRow& row) {
    switch (row.request) {
    case 10: {
      std::vector<uint8_t> r(8);
      for (size_t i = 0; i < r.size(); i++) r[i] = uint8_t(0xA0 + i);
      return r;
    }
    case 3: {
      std::vector<uint8_t> r(64);
      for (size_t i = 0; i < r.size(); i++) r[i] = uint8_t(0x40 + 3 * i);
      return r;
    }
    case 12:
      return {0x11, 0x22, 0x33, 0x44};
    case 18:
      return {0x55, 0x66, 0x77, 0x88};
    case 22:
      return {0x5A};
    case 23:
      return {0xA5};
    default:
      return {};
    }
  }

  std::vector<uint8_t> good_input(const VendorRow& row) {
    return row.takes_selector ? std::vector<uint8_t>{1} : std::vector<uint8_t>{};
  }
};

TEST_P(VendorCodeTest, SendsOneSetupPacketAndPassesTheReplyOnUnchanged) {
  const VendorRow& row = GetParam();
  // A longer output than the reply: the data stage is the reply's own length.
  std::vector<uint8_t> out(row.in ? row.reply + 5 : 0, 0xEE);

  Reply r = ioctl(row.code, good_input(row), &out);

  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, row.reply);
  std::vector<box::SetupRecord> log = box().setup_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bmRequestType, row.in ? 0xC0 : 0x40);
  EXPECT_EQ(log[0].setup.bRequest, row.request);
  EXPECT_EQ(log[0].setup.wValue, row.takes_selector ? 1 : 0);
  EXPECT_EQ(log[0].setup.wIndex, 0);
  EXPECT_EQ(log[0].setup.wLength, row.reply);
  if (row.in) {
    std::vector<uint8_t> expected = expected_reply(row);
    expected.resize(out.size(), 0xEE);
    EXPECT_EQ(out, expected);
  }
  EXPECT_TRUE(traced("Entering " + handler(row) + "\n "));
  EXPECT_TRUE(traced_bare("Entered ZqUsb_DispatchDevCtrl\n"));
  EXPECT_TRUE(traced("Exit ZqUsb_DispatchDevCtrl\n"));
}

TEST_P(VendorCodeTest, ShortBuffersAreRefusedBeforeAnythingIsSent) {
  const VendorRow& row = GetParam();
  if (row.takes_selector) {
    clear_traces();
    std::vector<uint8_t> out(row.reply, 0);
    Reply r = ioctl(row.code, {}, &out);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    if (row.request == 3) {
      EXPECT_TRUE(traced(handler(row) + ": User's input buffer is too small for this IOCTL. status=0xC0000023\n"));
    } else {
      EXPECT_TRUE(traced(handler(row) + ": User's input buffer is too small for this IOCTL.\n"));
    }
  }
  if (row.in) {
    clear_traces();
    std::vector<uint8_t> out(row.reply - 1, 0);
    Reply r = ioctl(row.code, good_input(row), &out);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(traced(handler(row) + ": User's output buffer is too small for this IOCTL.\n"));
  }
  EXPECT_TRUE(box().setup_log().empty());
}

TEST_P(VendorCodeTest, FailedAndTimedOutTransfersCompleteWithTheirStatus) {
  const VendorRow& row = GetParam();
  struct Case {
    box::ControlFault::Kind kind;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {box::ControlFault::Kind::kStall, STATUS_UNSUCCESSFUL},
      {box::ControlFault::Kind::kNever, STATUS_IO_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    clear_traces();
    box::ControlFault fault;
    fault.kind = c.kind;
    fault.request = row.request;
    box().add_control_fault(fault);
    std::vector<uint8_t> out(row.reply, 0xEE);

    Reply r = ioctl(row.code, good_input(row), &out);

    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.information, 0u);
    char status[16];
    snprintf(status, sizeof status, "0x%x", unsigned(c.expected));
    if (row.request == 3) {
      EXPECT_TRUE(traced(handler(row) + ": Failed to get FSK. status = " + status + " \n"));
    } else {
      EXPECT_TRUE(traced(handler(row) + ": Failed to SendControlTransfer. status = " + status + " \n"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, VendorCodeTest, ::testing::ValuesIn(kVendorRows),
                         [](const ::testing::TestParamInfo<VendorRow>& info) { return std::string(info.param.name); });

TEST_F(IoctlTest, SelectorIsByteZeroOnlyAndZeroExtended) {
  // The box stalls a line it does not have; what matters here is what reached it.
  Reply r = ioctl(0x222018 /* OFFHOOK */, {0xFF, 0x01}, nullptr);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  std::vector<box::SetupRecord> log = box().setup_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.wValue, 0x00FF);
}

TEST_F(IoctlTest, AnUnansweredRequestIsGivenUpAfterFiftyMilliseconds) {
  box::ControlFault fault;
  fault.kind = box::ControlFault::Kind::kNever;
  fault.request = 12;
  box().add_control_fault(fault);
  // Frames one at a time, so that the wait can be counted.
  machine().set_clock_mode(sim::ClockMode::kStepped);
  std::atomic<bool> done{false};
  Reply r{};
  std::thread caller([&] {
    std::vector<uint8_t> out(4, 0xEE);
    r = ioctl(ZQ_USB_R_IOCTL_READ_STATUS, {}, &out);
    done = true;
  });
  for (int i = 0; i < 1000 && box().setup_log().empty(); i++) machine().step();
  ASSERT_EQ(box().setup_log().size(), 1u);
  uint64_t frames = 0;
  while (!done && frames < 1000) {
    machine().step();
    frames++;
    // Give the caller's thread time to return before the next frame.
    for (int i = 0; i < 50 && !done; i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  caller.join();
  EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
  // Counted from the frame the box saw the request in, which may be one after the send.
  EXPECT_GE(frames, 48u);
  EXPECT_LE(frames, 52u);
}

TEST_F(IoctlTest, OutCodesActOnTheBoxLine) {
  ASSERT_EQ(ioctl(ZQ_USB_R_IOCTL_OFFHOOK, {1}, nullptr).status, STATUS_SUCCESS);
  ASSERT_EQ(ioctl(ZQ_USB_R_IOCTL_START_FSK, {0}, nullptr).status, STATUS_SUCCESS);
  box::FirmwareState state = box().state();
  EXPECT_EQ(state.hook[1], box::Hook::kOff);
  EXPECT_EQ(state.hook[0], box::Hook::kOn);
  EXPECT_TRUE(state.fsk_enabled[0]);
  EXPECT_FALSE(state.fsk_enabled[1]);
}

}  // namespace

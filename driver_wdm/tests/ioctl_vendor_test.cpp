// The vendor-request codes through the application's requests: the setup packet and data stage
// the box receives, the status and byte count the caller gets, the box's reply passed on
// unchanged; short buffers refused before anything is sent; stalled, failed, short and
// unanswered transfers; allocation failures; the port reset before request 36.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "ioctl_support.h"

namespace wdmtest {
namespace {

enum class Value { kZero, kByte0, kWord0 };

// One row per vendor-request code. Codes and request numbers are written out rather than taken
// from the header, so that the table also checks the header.
struct VendorRow {
  const char* name;
  ULONG code;
  bool in;
  uint8_t request;
  Value value;
  uint16_t length;  // wLength: what an IN code asks for
  bool fixed;       // IN: the byte count is `length` whatever the box answered
};

const VendorRow kVendorRows[] = {
    {"GET_DTMF", 0x222008, true, 10, Value::kByte0, 8, false},
    {"GET_FSK", 0x22200C, true, 3, Value::kByte0, 64, false},
    {"LEGACY_804", 0x222010, false, 4, Value::kWord0, 0, false},
    {"OFFHOOK", 0x222018, false, 17, Value::kWord0, 0, false},
    {"ONHOOK", 0x22201C, false, 16, Value::kWord0, 0, false},
    {"READ_STATUS", 0x222030, true, 12, Value::kZero, 4, true},
    {"GET_SHK2SHK1", 0x222048, true, 18, Value::kZero, 4, true},
    {"STOP_FSK", 0x22204C, false, 20, Value::kWord0, 0, false},
    {"START_FSK", 0x222050, false, 19, Value::kWord0, 0, false},
    {"GET_BOARD_CODE", 0x222058, true, 22, Value::kZero, 1, true},
    {"GET_BOARD_TYPE", 0x22205C, true, 23, Value::kZero, 1, true},
    {"SWITCH", 0x222060, false, 24, Value::kWord0, 0, false},
    {"ENABLE_DTMF", 0x222064, false, 25, Value::kWord0, 0, false},
    {"DISABLE_DTMF", 0x222068, false, 26, Value::kWord0, 0, false},
    {"ENABLE_TONE", 0x22206C, false, 27, Value::kWord0, 0, false},
    {"DISABLE_TONE", 0x222070, false, 28, Value::kWord0, 0, false},
    {"ENABLE_AUTO_RESET", 0x222088, false, 34, Value::kZero, 0, false},
    {"DISABLE_AUTO_RESET", 0x22208C, false, 35, Value::kZero, 0, false},
    {"RESET_USB", 0x222090, false, 36, Value::kZero, 0, false},
};

void PrintTo(const VendorRow& row, std::ostream* os) { *os << row.name; }

class VendorCodeTest : public IoctlTest, public ::testing::WithParamInterface<VendorRow> {
 protected:
  void SetUp() override {
    IoctlTest::SetUp();
    load_reports();
  }

  // What the box answers the row's request with line 1 selected.
  static std::vector<uint8_t> reply(const VendorRow& row) {
    switch (row.request) {
    case 10:
      return dtmf_report();
    case 3:
      return fsk_report();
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

  // Input that selects line 1, with a byte after it that a byte-0 code must not use; none for
  // a code whose value is 0.
  static std::vector<uint8_t> input(const VendorRow& row) {
    switch (row.value) {
    case Value::kByte0:
      return {0x01, 0x02};
    case Value::kWord0:
      return {0x01, 0x00};
    default:
      return {};
    }
  }

  static void expect_setup(const box::SetupRecord& r, const VendorRow& row, uint16_t value) {
    EXPECT_EQ(r.setup.bmRequestType, row.in ? 0xC2 : 0x42);
    EXPECT_EQ(r.setup.bRequest, row.request);
    EXPECT_EQ(r.setup.wValue, value);
    EXPECT_EQ(r.setup.wIndex, 0);
    EXPECT_EQ(r.setup.wLength, row.length);
  }

  // Leaves distinct bytes of another reply in the driver's data-stage buffer (64 bytes of the
  // line-1 caller-ID report), so that a reply that comes short or not at all shows whether any
  // of them reach the caller.
  void leave_other_bytes_behind() {
    std::vector<uint8_t> out(64);
    ASSERT_EQ(call(0x22200C, {1}, &out).information, 64u);
    box_.clear_setup_log();
  }
};

TEST_P(VendorCodeTest, SendsOneSetupPacketAndPassesTheReplyOnUnchanged) {
  const VendorRow& row = GetParam();
  // A longer output than the reply: the bytes after it are left as they were.
  std::vector<uint8_t> out(row.in ? row.length + 5u : 0u, 0xEE);

  Reply r = call(row.code, input(row), &out);

  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, row.length);
  std::vector<box::SetupRecord> log = sent();
  ASSERT_EQ(log.size(), 1u);
  expect_setup(log[0], row, row.value == Value::kZero ? 0 : 1);
  EXPECT_EQ(log[0].data, reply(row));  // IN: what the box answered; OUT: no data stage
  if (row.in) {
    std::vector<uint8_t> expected = reply(row);
    expected.resize(out.size(), 0xEE);
    EXPECT_EQ(out, expected);
  }
}

TEST_P(VendorCodeTest, ValueIsWordZeroByteZeroOrZero) {
  const VendorRow& row = GetParam();
  std::vector<uint8_t> out(row.length, 0xEE);
  call(row.code, {0x01, 0x02, 0x03}, &out);  // lines the box does not have are stalled: the status does not matter
  std::vector<box::SetupRecord> log = sent();
  ASSERT_EQ(log.size(), 1u);
  const uint16_t expected[] = {0x0000, 0x0001, 0x0201};
  EXPECT_EQ(log[0].setup.wValue, expected[int(row.value)]);
}

TEST_P(VendorCodeTest, ShortBuffersAreRefusedBeforeAnythingIsSent) {
  const VendorRow& row = GetParam();
  struct Case {
    std::vector<uint8_t> in;
    size_t out;
  };
  std::vector<Case> cases;
  if (row.value == Value::kByte0) cases.push_back({{}, row.length});
  if (row.value == Value::kWord0) cases.push_back({{}, 0}), cases.push_back({{0x01}, 0});
  if (row.in) cases.push_back({input(row), row.length - 1u});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.in.size() << ", output " << c.out);
    std::vector<uint8_t> out(c.out, 0xEE);
    Reply r = call(row.code, c.in, &out);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(c.out, 0xEE));
  }
  EXPECT_TRUE(sent().empty());
}

TEST_P(VendorCodeTest, StalledOrFailedTransferGivesItsStatusAndNoBytes) {
  const VendorRow& row = GetParam();
  for (box::ControlFault::Kind kind : {box::ControlFault::Kind::kStall, box::ControlFault::Kind::kStatus}) {
    SCOPED_TRACE(int(kind));
    box::ControlFault fault;
    fault.kind = kind;
    fault.request = row.request;
    fault.status = kind == box::ControlFault::Kind::kStall ? uint32_t(sim::kUsbdStallPid)
                                                           : uint32_t(USBD_STATUS_DEV_NOT_RESPONDING);
    box_.add_control_fault(fault);
    std::vector<uint8_t> out(row.length, 0xEE);

    Reply r = call(row.code, input(row), &out);

    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(row.length, 0xEE));
  }
  EXPECT_EQ(sent().size(), 2u);
}

// A request the box never answers is cancelled after 50 ms; the time-out is a success status,
// so an IN code hands over what its cancelled transfer moved (nothing): a variable-length code
// no bytes, a fixed-length code its count of zeros, never bytes of an earlier reply.
TEST_P(VendorCodeTest, UnansweredRequestIsCancelledAfterFiftyMilliseconds) {
  const VendorRow& row = GetParam();
  leave_other_bytes_behind();
  box::ControlFault fault;
  fault.kind = box::ControlFault::Kind::kNever;
  fault.request = row.request;
  box_.add_control_fault(fault);
  const size_t irps = sim::irps_alive();
  const uint64_t before = machine().frame();
  std::vector<uint8_t> out(row.length, 0xEE);

  Reply r = call(row.code, input(row), &out);

  EXPECT_GE(machine().frame() - before, 50u);  // counted to the frame on the stepped clock below
  EXPECT_EQ(r.status, STATUS_TIMEOUT);
  EXPECT_EQ(r.information, row.fixed ? row.length : 0u);
  if (row.fixed)
    EXPECT_EQ(out, std::vector<uint8_t>(row.length, 0x00));
  else
    EXPECT_EQ(out, std::vector<uint8_t>(row.length, 0xEE));
  std::vector<box::SetupRecord> log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].answered);
  // The driver's request was cancelled at the bus and freed.
  EXPECT_EQ(machine().transfers_in_flight(0), 0u);
  EXPECT_EQ(sim::irps_alive(), irps);
  // The control pipe works on.
  out.assign(row.length, 0xEE);
  EXPECT_EQ(call(row.code, input(row), &out).status, STATUS_SUCCESS);
}

// A short reply: a variable-length code reports the bytes that came; a fixed-length code its
// count, zeros after the bytes that came.
class InCodeTest : public VendorCodeTest {};

TEST_P(InCodeTest, ShortReplyCarriesNoBytesOfAnEarlierReply) {
  const VendorRow& row = GetParam();
  leave_other_bytes_behind();
  for (uint32_t length : {0u, 1u, row.length - 1u}) {
    SCOPED_TRACE(length);
    box::ControlFault fault;
    fault.kind = box::ControlFault::Kind::kShort;
    fault.request = row.request;
    fault.length = length;
    box_.add_control_fault(fault);
    std::vector<uint8_t> out(row.length, 0xEE);

    Reply r = call(row.code, input(row), &out);

    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::vector<uint8_t> expected = reply(row);
    expected.resize(length);
    if (row.fixed) {
      EXPECT_EQ(r.information, row.length);
      expected.resize(row.length, 0x00);
    } else {
      EXPECT_EQ(r.information, length);
      expected.resize(row.length, 0xEE);
    }
    EXPECT_EQ(out, expected);
  }
}

std::string row_name(const ::testing::TestParamInfo<VendorRow>& info) { return info.param.name; }

std::vector<VendorRow> in_rows() {
  std::vector<VendorRow> rows;
  for (const VendorRow& row : kVendorRows) {
    if (row.in) rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Codes, VendorCodeTest, ::testing::ValuesIn(kVendorRows), row_name);
INSTANTIATE_TEST_SUITE_P(Codes, InCodeTest, ::testing::ValuesIn(in_rows()), row_name);

// The 50 ms counted in frames. The fast clock runs frames on while a woken waiter has not yet
// looked at its event, so these tests step the clock one frame at a time and let the caller's
// thread return between frames.
class SteppedIoctlTest : public IoctlTest {
 protected:
  // The call on a thread of its own; *frames: the frames stepped from the moment the request
  // reached the box until it returned.
  Reply stepped_call(ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint64_t* frames) {
    machine().set_clock_mode(sim::ClockMode::kStepped);
    std::atomic<bool> done{false};
    Reply r{};
    const size_t logged = sent().size();
    std::thread caller([&] {
      r = call(code, in, out);
      done = true;
    });
    // The request waits on the clock; the host controller has handed it to the box.
    EXPECT_TRUE(machine().wait_for_timed_waits(1));
    machine().settle();
    EXPECT_EQ(sent().size(), logged + 1);
    *frames = 0;
    while (!done && *frames < 1000) {
      machine().step();
      ++*frames;
      for (int i = 0; i < 50 && !done && machine().timed_waits() > 0; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      for (int i = 0; i < 200 && !done && machine().timed_waits() == 0; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    caller.join();
    machine().set_clock_mode(sim::ClockMode::kFast);
    return r;
  }
};

TEST_F(SteppedIoctlTest, UnansweredRequestWaitsFiftyFrames) {
  box::ControlFault fault;
  fault.kind = box::ControlFault::Kind::kNever;
  fault.request = 12;
  box_.add_control_fault(fault);
  std::vector<uint8_t> out(4, 0xEE);
  uint64_t frames = 0;
  Reply r = stepped_call(ZQ_USB_R_IOCTL_READ_STATUS, {}, &out, &frames);
  EXPECT_EQ(r.status, STATUS_TIMEOUT);
  EXPECT_GE(frames, 50u);
  EXPECT_LE(frames, 52u);  // a caller's thread slow to return on a busy machine
}

// A reply that comes late but within the 50 ms is taken; one that would come after them is
// cancelled and never reaches the caller.
TEST_F(SteppedIoctlTest, LateReplyIsTakenWithinFiftyMillisecondsOnly) {
  load_reports();
  struct Case {
    uint32_t frames;
    NTSTATUS status;
    size_t information;
    uint64_t waited;
  };
  for (const Case& c :
       {Case{30, STATUS_SUCCESS, 64, 30}, Case{49, STATUS_SUCCESS, 64, 49}, Case{80, STATUS_TIMEOUT, 0, 50}}) {
    SCOPED_TRACE(c.frames);
    box::ControlFault fault;
    fault.kind = box::ControlFault::Kind::kDelay;
    fault.request = 3;
    fault.frames = c.frames;
    box_.add_control_fault(fault);
    const size_t irps = sim::irps_alive();
    std::vector<uint8_t> out(64, 0xEE);
    uint64_t frames = 0;

    Reply r = stepped_call(ZQ_USB_R_IOCTL_GET_FSK, {1}, &out, &frames);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    std::vector<uint8_t> expected = fsk_report();
    expected.resize(c.information);
    expected.resize(64, 0xEE);
    EXPECT_EQ(out, expected);
    EXPECT_GE(frames, c.waited);
    EXPECT_LE(frames, c.waited + 2);
    EXPECT_EQ(machine().transfers_in_flight(0), 0u);
    EXPECT_EQ(sim::irps_alive(), irps);
  }
  std::vector<uint8_t> out(8);
  EXPECT_EQ(call(ZQ_USB_R_IOCTL_GET_DTMF, {1}, &out).information, 8u);
  EXPECT_EQ(out, dtmf_report());
}

// The request's URB and IRP come from the pool: when either cannot be had, nothing is sent and
// nothing stays allocated. The application's own request is the first IRP of the call.
TEST_F(IoctlTest, UrbOrIrpThatCannotBeAllocatedSendsNothing) {
  load_reports();
  struct Case {
    const char* what;
    ULONG tag;
    uint32_t nth;
  };
  for (const Case& c : {Case{"urb", kWdmTag, 1}, Case{"irp", sim::kTagIrp, 2}}) {
    for (ULONG code : {ZQ_USB_R_IOCTL_READ_STATUS, ZQ_USB_R_IOCTL_OFFHOOK}) {
      SCOPED_TRACE(testing::Message() << c.what << " " << std::hex << code);
      const sim::PoolUsage before = sim::pool_usage(kWdmTag);
      const size_t irps = sim::irps_alive();
      sim::pool_fail(c.tag, c.nth);
      std::vector<uint8_t> out(4, 0xEE);
      Reply r = call(code, {0x01, 0x00}, &out);
      sim::pool_fail_clear();
      EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(r.information, 0u);
      EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
      EXPECT_TRUE(sent().empty());
      EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, before.blocks);
      EXPECT_EQ(sim::irps_alive(), irps);
    }
  }
  std::vector<uint8_t> out(4);
  EXPECT_EQ(call(ZQ_USB_R_IOCTL_READ_STATUS, {}, &out).status, STATUS_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(IoctlTest, OutCodesReachTheFirmwareOfTheLine) {
  ASSERT_EQ(call(ZQ_USB_R_IOCTL_OFFHOOK, {0x01, 0x00}).status, STATUS_SUCCESS);
  ASSERT_EQ(call(ZQ_USB_R_IOCTL_START_FSK, {0x00, 0x00}).status, STATUS_SUCCESS);
  ASSERT_EQ(call(ZQ_USB_R_IOCTL_LEGACY_804, {0x34, 0x12}).status, STATUS_SUCCESS);
  ASSERT_EQ(call(ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET, {}).status, STATUS_SUCCESS);
  box::FirmwareState state = box_.state();
  EXPECT_EQ(state.hook[1], box::Hook::kOff);
  EXPECT_EQ(state.hook[0], box::Hook::kOn);
  EXPECT_TRUE(state.fsk_enabled[0]);
  EXPECT_FALSE(state.fsk_enabled[1]);
  EXPECT_EQ(state.legacy4_value, 0x1234);
  EXPECT_EQ(state.legacy4_requests, 1u);
  EXPECT_TRUE(state.auto_reset);
}

// RESET_USB resets the port first (an internal request to the bus, its result not looked at),
// then sends request 36.
TEST_F(IoctlTest, ResetUsbResetsThePortThenSendsRequestThirtySix) {
  const uint32_t resets = machine().port_resets(0);

  Reply r = call(ZQ_USB_R_IOCTL_RESET_USB, {});

  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine().port_resets(0), resets + 1);
  EXPECT_EQ(box_.state().usb_reset_requests, 1u);
  std::vector<sim::PdoRequest> requests = machine().pdo_requests(0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(requests[0].io_control_code, 0x220007u);  // IOCTL_INTERNAL_USB_RESET_PORT
  EXPECT_EQ(requests[1].io_control_code, 0x220003u);  // IOCTL_INTERNAL_USB_SUBMIT_URB
  EXPECT_EQ(requests[1].urb_function, URB_FUNCTION_VENDOR_ENDPOINT);
  std::vector<box::SetupRecord> log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bRequest, 36);

  // The request's status is request 36's.
  box::ControlFault fault;
  fault.request = 36;
  box_.add_control_fault(fault);
  EXPECT_EQ(call(ZQ_USB_R_IOCTL_RESET_USB, {}).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(machine().port_resets(0), resets + 2);
}

}  // namespace
}  // namespace wdmtest

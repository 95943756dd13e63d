/*
 * Drives a box::VoiceBox in-process through control transfers and checks the status, the reply
 * bytes and the state left behind. Requests go through vendor_in and vendor_out, which build the
 * setup packet and call control(), or straight to control() where the test needs its own buffer.
 * The fixture gives each of its tests a fresh box loaded with recognisable replies; the tests
 * after it build their own box. Order matters within a test, because requests change the hook,
 * EEPROM and log contents that later checks read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "host.h"

namespace {

using box_test::vendor_in;
using box_test::vendor_out;
using Bytes = std::vector<uint8_t>;

class Firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    vbox.set_dtmf_report(1, {1, 2, 3, 4, 5, 6, 7, 8});
    Bytes fsk(64);
    for (size_t i = 0; i < fsk.size(); ++i) fsk[i] = static_cast<uint8_t>(0x40 + i);
    vbox.set_fsk_report(0, fsk);
    // Four different bytes per word expose the byte order: 0x11223344 must come back as 44 33 22
    // 11, low byte first.
    vbox.set_status_word(0x11223344);
    vbox.set_hook_state_word(0xAABBCCDD);
    vbox.set_board_code(0x07);
    vbox.set_board_type(0x09);
  }
  box::VoiceBox vbox;
};

// Device-to-host requests: what each answers, in the KMDF (0xC0) and WDM (0xC2) forms.
TEST_F(Firmware, InRequestsAnswerTheirReports) {
  Bytes fsk(64);
  for (size_t i = 0; i < fsk.size(); ++i) fsk[i] = static_cast<uint8_t>(0x40 + i);
  struct Case {
    uint8_t type, request;
    uint16_t value, length;
    Bytes reply;
  };
  // The reply is the shorter of wLength and the report. For requests 10 and 3 value is the line,
  // and a line without a report answers zeros at full report size instead of stalling.
  const Case cases[] = {
      {0xC0, 10, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0xC2, 10, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0xC0, 10, 0, 8, Bytes(8, 0)},                // line 0 has no report
      {0xC0, 10, 1, 64, {1, 2, 3, 4, 5, 6, 7, 8}},  // more asked: the report's length
      {0xC0, 10, 1, 3, {1, 2, 3}},                  // less asked: truncated
      {0xC0, 3, 0, 64, fsk},
      {0xC2, 3, 1, 64, Bytes(64, 0)},
      {0xC0, 12, 0, 4, {0x44, 0x33, 0x22, 0x11}},
      {0xC2, 18, 0, 4, {0xDD, 0xCC, 0xBB, 0xAA}},
      {0xC0, 22, 0, 1, {0x07}},
      {0xC0, 23, 0, 1, {0x09}},
      {0xC0, 23, 0, 0, {}},
  };
  for (const Case& k : cases) {
    const box_test::Transfer t = vendor_in(vbox, k.request, k.value, k.length, k.type);
    SCOPED_TRACE(testing::Message() << "request " << int(k.request) << " type " << int(k.type));
    // vendor_in replaces the status with 0xDEADBEEF when a guard byte past wLength has changed, so
    // this check also catches an overrun.
    EXPECT_EQ(t.answer.status, sim::kUsbdSuccess);
    EXPECT_FALSE(t.answer.never);
    EXPECT_EQ(t.answer.delay_frames, 0u);
    // vendor_in cuts data to the answered length, so this compares length as well as content: 64
    // asked of request 10 must give exactly 8 bytes.
    EXPECT_EQ(t.data, k.reply);
  }
}

// Host-to-device requests (a sequence: each row sees the rows before it) and what they do.
TEST_F(Firmware, OutRequestsChangeState) {
  struct Case {
    uint8_t request;
    uint16_t value;
    std::function<bool(const box::FirmwareState&)> check;
  };
  // A row that switches something off proves something only because an earlier row switched it on,
  // as 16 does after 17. Request 4 stores the whole wValue, so 0x1234 is not taken as a line.
  const Case cases[] = {
      {17, 1, [](const box::FirmwareState& s) { return s.hook[1] == box::Hook::kOff && s.hook[0] == box::Hook::kOn; }},
      {16, 1, [](const box::FirmwareState& s) { return s.hook[1] == box::Hook::kOn; }},
      {19, 0, [](const box::FirmwareState& s) { return s.fsk_enabled[0] && !s.fsk_enabled[1]; }},
      {20, 0, [](const box::FirmwareState& s) { return !s.fsk_enabled[0]; }},
      {24, 1, [](const box::FirmwareState& s) { return s.switch_requests[1] == 1 && s.switch_requests[0] == 0; }},
      {25, 1, [](const box::FirmwareState& s) { return s.dtmf_enabled[1]; }},
      {26, 1, [](const box::FirmwareState& s) { return !s.dtmf_enabled[1]; }},
      {27, 0, [](const box::FirmwareState& s) { return s.tone_enabled[0]; }},
      {28, 0, [](const box::FirmwareState& s) { return !s.tone_enabled[0]; }},
      {34, 0, [](const box::FirmwareState& s) { return s.auto_reset; }},
      {35, 0, [](const box::FirmwareState& s) { return !s.auto_reset; }},
      {36, 0, [](const box::FirmwareState& s) { return s.usb_reset_requests == 1; }},
      {4, 0x1234, [](const box::FirmwareState& s) { return s.legacy4_value == 0x1234 && s.legacy4_requests == 1; }},
  };
  // One box, the rows in order; the recipient alternates between the two drivers' forms.
  uint8_t type = 0x40;
  for (const Case& k : cases) {
    const box_test::Transfer t = vendor_out(vbox, k.request, k.value, {}, type);
    EXPECT_EQ(t.answer.status, sim::kUsbdSuccess) << "request " << int(k.request);
    EXPECT_TRUE(k.check(vbox.state())) << "request " << int(k.request);
    // Each request is therefore sent in one form only, 17 as 0x40 and 16 as 0x42. Inserting a row
    // flips the form of every row after it.
    type = type == 0x40 ? 0x42 : 0x40;
  }
}

TEST_F(Firmware, UnknownOrMisdirectedRequestsStall) {
  struct Case {
    uint8_t type, request;
    uint16_t value, length;
  };
  const Case cases[] = {
      {0x40, 5, 0, 0},                                           // not a request of the box
      {0xC0, 255, 0, 1},    {0x40, 0, 0, 0},  {0x40, 10, 0, 0},  // GET_DTMF sent host-to-device
      {0xC0, 17, 0, 0},                                          // OFFHOOK sent device-to-host
      {0x40, 17, 2, 0},                                          // no line 2
      {0xC0, 10, 0x100, 8}, {0x21, 17, 0, 0},                    // class request
      {0xC1, 10, 0, 8},                                          // interface recipient
      {0x00, 6, 0x100, 18},                                      // a standard request is the host controller's business
  };
  for (const Case& k : cases) {
    // The extra byte keeps the pointer non-null when length is 0, so a stall here cannot come from
    // a missing buffer.
    std::vector<uint8_t> buffer(k.length + 1u, 0xEE);
    const box::FirmwareState before = vbox.state();
    const sim::ControlAnswer a = vbox.control(box_test::setup(k.type, k.request, k.value, k.length), buffer.data());
    EXPECT_EQ(a.status, sim::kUsbdStallPid) << "type " << int(k.type) << " request " << int(k.request);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(vbox.state().hook, before.hook);
  }
  // A data stage promised but no buffer given.
  EXPECT_EQ(vbox.control(box_test::setup(0xC0, 10, 0, 8), nullptr).status, sim::kUsbdStallPid);
}

// Request 29 writes its data at offset wValue. Request 30 answers a flag byte and then wLength - 1
// bytes from that offset, so a wLength of 9 reads 8 bytes.
TEST_F(Firmware, EepromReadAnswersFlagThenData) {
  EXPECT_EQ(vbox.eeprom()[0], 0xFF);  // erased
  const Bytes data = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(vendor_out(vbox, 29, 0x10, data).answer.status, sim::kUsbdSuccess);

  EXPECT_EQ(vendor_in(vbox, 30, 0x10, 9).data, (Bytes{1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
  EXPECT_EQ(vendor_in(vbox, 30, 0x12, 3).data, (Bytes{1, 0xA2, 0xA3}));
  EXPECT_EQ(vendor_in(vbox, 30, 0x10, 1).data, Bytes{1});  // a count of 0: the flag alone
  EXPECT_EQ(vendor_in(vbox, 30, 0x10, 0).data, Bytes{});
  // 0x18 is the first byte after the eight written at 0x10 to 0x17; it still reads 0xFF, so the
  // write did not spill over.
  EXPECT_EQ(vendor_in(vbox, 30, 0x18, 2).data, (Bytes{1, 0xFF}));

  // The last bytes of the EEPROM are inside; one past is not, and answers flag 0.
  EXPECT_EQ(vendor_out(vbox, 29, 248, data).answer.status, sim::kUsbdSuccess);
  EXPECT_EQ(vendor_in(vbox, 30, 255, 2).data, (Bytes{1, 0xA7}));
  // 250 + 8 = 258 exceeds the 256 bytes, so all nine bytes are zero, even though offsets 250 to
  // 255 hold data.
  EXPECT_EQ(vendor_in(vbox, 30, 250, 9).data, Bytes(9, 0));
  // 0xFFFF + 8 wraps to 7 in 16 bits, so a bounds check done at that width would let this read
  // through.
  EXPECT_EQ(vendor_in(vbox, 30, 0xFFFF, 9).data, Bytes(9, 0));

  // Writes that do not fit are refused whole.
  const auto before = vbox.eeprom();
  EXPECT_EQ(vendor_out(vbox, 29, 250, data).answer.status, sim::kUsbdStallPid);
  // One byte at 0xFFFF ends at 0x10000, which is 0 in 16 bits; the comparison below shows that
  // nothing was written.
  EXPECT_EQ(vendor_out(vbox, 29, 0xFFFF, {1}).answer.status, sim::kUsbdStallPid);
  EXPECT_EQ(vbox.eeprom(), before);

  // The override changes the flag byte only; the data byte after it is still read from the EEPROM.
  vbox.set_eeprom_read_flag(0);
  EXPECT_EQ(vendor_in(vbox, 30, 0x10, 2).data, (Bytes{0, 0xA0}));

  vbox.load_eeprom(0, {9, 8});
  EXPECT_EQ(vbox.eeprom()[1], 8);
  EXPECT_THROW(vbox.load_eeprom(255, {1, 2}), std::invalid_argument);
}

TEST_F(Firmware, EverySetupPacketIsRecorded) {
  box_test::FakePort port;
  port.frame = 77;
  vbox.attached(&port);
  vendor_out(vbox, 29, 0x20, {5, 6, 7});
  vendor_in(vbox, 10, 1, 8, 0xC2);
  vendor_out(vbox, 99, 3);
  // port is a local and vbox a fixture member that outlives it, so the box is detached before port
  // is destroyed.
  vbox.detached();

  const std::vector<box::SetupRecord> log = vbox.setup_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
  EXPECT_EQ(log[0].setup.bRequest, 29);
  EXPECT_EQ(log[0].setup.wValue, 0x20);
  EXPECT_EQ(log[0].setup.wIndex, 0);
  EXPECT_EQ(log[0].setup.wLength, 3);
  EXPECT_EQ(log[0].data, (Bytes{5, 6, 7}));
  EXPECT_EQ(log[0].frame, 77u);
  EXPECT_EQ(log[1].setup.bmRequestType, 0xC2);
  EXPECT_EQ(log[1].data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));  // what was answered
  EXPECT_EQ(log[2].setup.bRequest, 99);
  // A refused request is logged too, with the status it was answered.
  EXPECT_EQ(log[2].status, sim::kUsbdStallPid);

  vbox.clear_setup_log();
  EXPECT_TRUE(vbox.setup_log().empty());
}

TEST(FirmwareLog, KeepsTheNewestAndCountsTheRest) {
  box::BoxConfig config;
  config.setup_log_limit = 4;
  box::VoiceBox vbox(config);
  // The comma keeps both calls in the loop body, giving 20 records. With a limit of 4, the oldest
  // 16 are dropped and the last one kept is request 4 with value 9.
  for (uint16_t i = 0; i < 10; ++i) vendor_out(vbox, 17, 0, {}, 0x40), vendor_out(vbox, 4, i);
  const std::vector<box::SetupRecord> log = vbox.setup_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back().setup.wValue, 9);
  EXPECT_EQ(vbox.setup_log_dropped(), 16u);
}

// Bad arguments to the host-side setters throw, whereas a bad request over the bus stalls. Lines
// are 0 and 1, and a DTMF report holds at most 8 bytes.
TEST(FirmwareApi, RefusesBadArguments) {
  box::VoiceBox vbox;
  EXPECT_THROW(vbox.set_dtmf_report(2, {}), std::invalid_argument);
  EXPECT_THROW(vbox.set_fsk_report(-1, {}), std::invalid_argument);
  EXPECT_THROW(vbox.set_dtmf_report(0, Bytes(9)), std::invalid_argument);
  EXPECT_THROW(vbox.set_hook(5, box::Hook::kOff), std::invalid_argument);
  vbox.set_hook(1, box::Hook::kOff);
  EXPECT_EQ(vbox.state().hook[1], box::Hook::kOff);
}

TEST(FirmwareBus, ConfigurationAndResetsAreCounted) {
  box::VoiceBox vbox;
  vbox.set_configuration(1);
  vbox.port_reset();
  vbox.pipe_reset(box::kEndpointRecord);
  const box::FirmwareState s = vbox.state();
  // The configuration still reads 1 after port_reset(): resets are counted without clearing it.
  EXPECT_EQ(s.configuration, 1);
  EXPECT_EQ(s.port_resets, 1u);
  EXPECT_EQ(s.pipe_resets, 1u);
}

}  // namespace

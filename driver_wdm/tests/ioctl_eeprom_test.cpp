// The EEPROM codes: address (word 0) and count (byte 2) from the 3-byte header, the count capped
// at 8, the reply's flag byte deciding what the caller is told, and the buffer checks.
#include <algorithm>
#include <array>

#include "ioctl_support.h"

namespace wdmtest {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + 7 * i);
  return v;
}

class EepromTest : public IoctlTest {
 protected:
  void SetUp() override {
    IoctlTest::SetUp();
    box_.load_eeprom(0, pattern(box::kEepromBytes, 0x01));
  }
  std::vector<uint8_t> eeprom(size_t address, size_t n) {
    std::array<uint8_t, box::kEepromBytes> all = box_.eeprom();
    return std::vector<uint8_t>(all.begin() + long(address), all.begin() + long(address + n));
  }
};

TEST_F(EepromTest, ReadCountsAtTheirEdges) {
  struct Case {
    uint8_t count;
    uint16_t asked;  // wLength: the flag byte and the data
    size_t data;     // bytes the caller gets
  };
  for (const Case& c : {Case{0, 1, 0}, Case{1, 2, 1}, Case{8, 9, 8}, Case{9, 9, 8}, Case{200, 9, 8}}) {
    SCOPED_TRACE(int(c.count));
    box_.clear_setup_log();
    std::vector<uint8_t> out(12, 0xEE);

    Reply r = call(ZQ_USB_R_IOCTL_READ_EEPROM, {0x20, 0x00, c.count}, &out);

    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, c.data);
    std::vector<uint8_t> expected = eeprom(0x20, c.data);
    expected.resize(out.size(), 0xEE);
    EXPECT_EQ(out, expected);
    std::vector<box::SetupRecord> log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0xC2);
    EXPECT_EQ(log[0].setup.bRequest, 30);
    EXPECT_EQ(log[0].setup.wValue, 0x20);
    EXPECT_EQ(log[0].setup.wIndex, 0);
    EXPECT_EQ(log[0].setup.wLength, c.asked);
  }
}

TEST_F(EepromTest, ReadNeedsTheHeaderAndRoomForTheCappedCount) {
  struct Case {
    std::vector<uint8_t> in;
    size_t out;
  };
  for (const Case& c :
       {Case{{0x20, 0x00}, 8}, Case{{0x20, 0x00, 8}, 7}, Case{{0x20, 0x00, 200}, 7}, Case{{0x20, 0x00, 1}, 0}}) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " " << c.out);
    std::vector<uint8_t> out(c.out, 0xEE);
    Reply r = call(ZQ_USB_R_IOCTL_READ_EEPROM, c.in, &out);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(c.out, 0xEE));
  }
  EXPECT_TRUE(sent().empty());
  // Count 0 needs no output at all.
  EXPECT_EQ(call(ZQ_USB_R_IOCTL_READ_EEPROM, {0x20, 0x00, 0}).status, STATUS_SUCCESS);
}

// Only a flag byte of 1 tells the caller that bytes came; the address is little-endian.
TEST_F(EepromTest, ReadFlagByteDecidesTheCount) {
  std::vector<uint8_t> out(4, 0xEE);
  box_.set_eeprom_read_flag(0);
  Reply r = call(ZQ_USB_R_IOCTL_READ_EEPROM, {0x40, 0x00, 4}, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));

  box_.set_eeprom_read_flag(1);
  r = call(ZQ_USB_R_IOCTL_READ_EEPROM, {0x40, 0x00, 4}, &out);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(out, eeprom(0x40, 4));

  // 0x0134 lies past the box's 256 bytes: it answers flag 0.
  box_.clear_setup_log();
  out.assign(4, 0xEE);
  r = call(ZQ_USB_R_IOCTL_READ_EEPROM, {0x34, 0x01, 4}, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  std::vector<box::SetupRecord> log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.wValue, 0x0134);
  ASSERT_EQ(log[0].data.size(), 5u);
  EXPECT_EQ(log[0].data[0], 0);
}

// r bytes received: r - 1 data bytes after the flag, none when nothing came; a time-out
// (nothing moved) and a stall alike give none.
TEST_F(EepromTest, ReadReportsTheBytesReceivedAfterTheFlag) {
  struct Case {
    box::ControlFault::Kind kind;
    uint32_t reply_bytes;
    NTSTATUS status;
    size_t information;
  };
  using Kind = box::ControlFault::Kind;
  for (const Case& c : {Case{Kind::kShort, 5, STATUS_SUCCESS, 4}, Case{Kind::kShort, 1, STATUS_SUCCESS, 0},
                        Case{Kind::kShort, 0, STATUS_SUCCESS, 0}, Case{Kind::kNever, 0, STATUS_TIMEOUT, 0},
                        Case{Kind::kStall, 0, STATUS_UNSUCCESSFUL, 0}}) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " " << c.reply_bytes);
    box::ControlFault fault;
    fault.kind = c.kind;
    fault.request = 30;
    fault.length = c.reply_bytes;
    box_.add_control_fault(fault);
    std::vector<uint8_t> out(8, 0xEE);

    Reply r = call(ZQ_USB_R_IOCTL_READ_EEPROM, {0x40, 0x00, 8}, &out);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    std::vector<uint8_t> expected = eeprom(0x40, c.information);
    expected.resize(8, 0xEE);
    EXPECT_EQ(out, expected);
  }
}

TEST_F(EepromTest, WriteSendsAtMostEightBytesFromByteThree) {
  struct Case {
    uint8_t count;
    size_t data;     // bytes after the header in the input
    size_t written;  // wLength and the data stage
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{8, 8, 8}, Case{9, 8, 8}, Case{12, 12, 8}, Case{200, 8, 8}}) {
    SCOPED_TRACE(int(c.count));
    box_.clear_setup_log();
    box_.load_eeprom(0, pattern(box::kEepromBytes, 0x01));
    const std::vector<uint8_t> data = pattern(c.data, uint8_t(0x90 + c.count));
    std::vector<uint8_t> in = {0x30, 0x00, c.count};
    in.insert(in.end(), data.begin(), data.end());

    Reply r = call(ZQ_USB_R_IOCTL_WRITE_EEPROM, in);

    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    std::vector<box::SetupRecord> log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x42);
    EXPECT_EQ(log[0].setup.bRequest, 29);
    EXPECT_EQ(log[0].setup.wValue, 0x30);
    EXPECT_EQ(log[0].setup.wIndex, 0);
    EXPECT_EQ(log[0].setup.wLength, c.written);
    const std::vector<uint8_t> stage(data.begin(), data.begin() + long(c.written));
    EXPECT_EQ(log[0].data, stage);
    std::vector<uint8_t> expected = pattern(box::kEepromBytes, 0x01);
    std::copy(stage.begin(), stage.end(), expected.begin() + 0x30);
    EXPECT_EQ(eeprom(0, box::kEepromBytes), expected);
  }
}

TEST_F(EepromTest, WriteNeedsTheHeaderAndTheCappedCountOfBytes) {
  for (const std::vector<uint8_t>& in : {std::vector<uint8_t>{0x30, 0x00}, std::vector<uint8_t>{0x30, 0x00, 2, 0x77},
                                         std::vector<uint8_t>{0x30, 0x00, 20, 1, 2, 3, 4, 5, 6, 7}}) {
    SCOPED_TRACE(in.size());
    Reply r = call(ZQ_USB_R_IOCTL_WRITE_EEPROM, in);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
  }
  EXPECT_TRUE(sent().empty());

  // A failed write: its status, Information 0.
  box::ControlFault fault;
  fault.request = 29;
  box_.add_control_fault(fault);
  Reply r = call(ZQ_USB_R_IOCTL_WRITE_EEPROM, {0x30, 0x01, 1, 0x77});
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  std::vector<box::SetupRecord> log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.wValue, 0x0130);
}

}  // namespace
}  // namespace wdmtest

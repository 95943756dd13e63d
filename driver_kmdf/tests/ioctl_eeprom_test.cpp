// The EEPROM codes: address and count from the 3-byte header, the count capped at 8, the flag
// byte of the reply kept from the caller, and the length checks in their order.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ioctl_support.h"

namespace {

using zqtest::IoctlTest;
using zqtest::Reply;

std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + 7 * i);
  return v;
}

class EepromTest : public IoctlTest {
 protected:
  void SetUp() override {
    IoctlTest::SetUp();
    box().load_eeprom(0, pattern(box::kEepromBytes, 0x01));
  }
  std::vector<uint8_t> eeprom(size_t address, size_t n) {
    std::array<uint8_t, box::kEepromBytes> all = box().eeprom();
    return std::vector<uint8_t>(all.begin() + address, all.begin() + address + n);
  }
};

TEST_F(EepromTest, ReadCountZeroAsksForTheFlagByteOnly) {
  for (size_t out_length : {0u, 8u}) {
    SCOPED_TRACE(out_length);
    box().clear_setup_log();
    std::vector<uint8_t> out(out_length, 0xEE);
    Reply r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x10, 0x00, 0}, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    std::vector<box::SetupRecord> log = box().setup_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0xC0);
    EXPECT_EQ(log[0].setup.bRequest, 30);
    EXPECT_EQ(log[0].setup.wValue, 0x10);
    EXPECT_EQ(log[0].setup.wIndex, 0);
    EXPECT_EQ(log[0].setup.wLength, 1);
  }
}

TEST_F(EepromTest, ReadCountAboveEightReadsEightAndNeedsEightBytesOfOutput) {
  std::vector<uint8_t> seven(7, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x20, 0x00, 20}, &seven);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: usAddr = 20, ucLen = 20.\n"));
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: User's output buffer is too small for this IOCTL.\n"));
  EXPECT_TRUE(box().setup_log().empty());

  std::vector<uint8_t> out(12, 0xEE);
  r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x20, 0x00, 20}, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 8u);
  std::vector<uint8_t> expected = eeprom(0x20, 8);
  expected.resize(12, 0xEE);
  EXPECT_EQ(out, expected);
  std::vector<box::SetupRecord> log = box().setup_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.wLength, 9);
}

TEST_F(EepromTest, ReadAddressIsLittleEndianAndTheFlagIsNotJudged) {
  // 0x0134 lies outside the box's 256 bytes: it answers flag 0, and the data bytes still go to
  // the caller.
  std::vector<uint8_t> out(3, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x34, 0x01, 3}, &out);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 3u);
  std::vector<box::SetupRecord> log = box().setup_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.wValue, 0x0134);
  ASSERT_EQ(log[0].data.size(), 4u);
  EXPECT_EQ(log[0].data[0], 0);
  EXPECT_EQ(out, std::vector<uint8_t>(log[0].data.begin() + 1, log[0].data.end()));
}

TEST_F(EepromTest, ReadReportsTheBytesReceivedAfterTheFlag) {
  struct Case {
    uint32_t reply_bytes;  // what reaches the host
    ULONG information;
  };
  for (const Case& c : {Case{3, 2}, Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.reply_bytes);
    box::ControlFault fault;
    fault.kind = box::ControlFault::Kind::kShort;
    fault.request = 30;
    fault.length = c.reply_bytes;
    box().add_control_fault(fault);
    std::vector<uint8_t> out(8, 0xEE);
    Reply r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x40, 0x00, 8}, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, c.information);
    std::vector<uint8_t> expected = eeprom(0x40, c.information);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.information), expected);
  }
}

TEST_F(EepromTest, ReadHeaderTooShortAndFailedTransfer) {
  std::vector<uint8_t> out(8, 0xEE);
  Reply r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x10, 0x00}, &out);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: User's input buffer is too small for this IOCTL.\n"));
  EXPECT_TRUE(box().setup_log().empty());

  box::ControlFault fault;
  fault.request = 30;
  box().add_control_fault(fault);
  r = ioctl(ZQ_USB_R_IOCTL_READ_EEPROM, {0x10, 0x00, 4}, &out);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: Failed to SendControlTransfer. status = 0xc0000001 \n"));
}

TEST_F(EepromTest, WriteCountAboveEightNeedsElevenBytesAndWritesEight) {
  std::vector<uint8_t> before = eeprom(0, box::kEepromBytes);

  Reply r = ioctl(ZQ_USB_R_IOCTL_WRITE_EEPROM, {0x30, 0x00, 20}, nullptr);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("Entering ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler\n "));
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_COPY_TO_DSP_Handler: ucInputLen = 3.\n"));
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler: User's input buffer is too small for this IOCTL.\n"));
  EXPECT_TRUE(box().setup_log().empty());

  std::vector<uint8_t> in = {0x30, 0x00, 20};
  std::vector<uint8_t> data = pattern(9, 0x90);  // one byte more than is written
  in.insert(in.end(), data.begin(), data.end() - 1);
  ASSERT_EQ(in.size(), 11u);
  r = ioctl(ZQ_USB_R_IOCTL_WRITE_EEPROM, in, nullptr);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  std::vector<box::SetupRecord> log = box().setup_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
  EXPECT_EQ(log[0].setup.bRequest, 29);
  EXPECT_EQ(log[0].setup.wValue, 0x30);
  EXPECT_EQ(log[0].setup.wIndex, 0);
  EXPECT_EQ(log[0].setup.wLength, 8);
  EXPECT_EQ(log[0].data, std::vector<uint8_t>(data.begin(), data.begin() + 8));

  std::vector<uint8_t> after = eeprom(0, box::kEepromBytes);
  std::vector<uint8_t> expected = before;
  std::copy(data.begin(), data.begin() + 8, expected.begin() + 0x30);
  EXPECT_EQ(after, expected);
}

TEST_F(EepromTest, WriteHeaderTooShortAndFailedTransfer) {
  Reply r = ioctl(ZQ_USB_R_IOCTL_WRITE_EEPROM, {0x30, 0x00}, nullptr);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_COPY_TO_DSP_Handler: User's input buffer is too small for this IOCTL.\n"));
  EXPECT_FALSE(traced("ZQ_USB_R_IOCTL_COPY_TO_DSP_Handler: ucInputLen = 2.\n"));
  EXPECT_TRUE(box().setup_log().empty());

  box::ControlFault fault;
  fault.request = 29;
  box().add_control_fault(fault);
  r = ioctl(ZQ_USB_R_IOCTL_WRITE_EEPROM, {0x30, 0x00, 1, 0x77}, nullptr);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler: Failed to SendControlTransfer. status = 0xc0000001 \n"));
}

}  // namespace

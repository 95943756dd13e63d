// Port and pipe resets through RESET_DEVICE, RESET_PIPE and RESET_USB: what reaches the bus and
// the box, in which order, and what a failed port reset leaves undone.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ioctl_support.h"
#include "sim/kernel.h"

namespace {

using zqtest::IoctlTest;
using zqtest::Reply;

class ResetTest : public IoctlTest {
 protected:
  // Positions of the port reset and of the vendor control transfers among the requests that
  // reached the box's physical device object.
  std::vector<size_t> positions(ULONG code, USHORT urb_function = 0xFFFF) {
    std::vector<size_t> at;
    std::vector<sim::PdoRequest> log = machine().pdo_requests(port());
    for (size_t i = 0; i < log.size(); i++) {
      if (log[i].io_control_code == code && (urb_function == 0xFFFF || log[i].urb_function == urb_function))
        at.push_back(i);
    }
    return at;
  }
};

TEST_F(ResetTest, ResetPipeResetsThePipeNamedAtOpen) {
  // Pipe 1 of interface 0 is the record endpoint.
  HANDLE pipe1 = open(L"\\PIPE01");
  ASSERT_NE(pipe1, INVALID_HANDLE_VALUE);
  box().stall_endpoint(box::kEndpointRecord);
  uint32_t before = box().state().pipe_resets;

  Reply r = ioctl_on(pipe1, ZQ_USB_R_IOCTL_RESET_PIPE, {}, nullptr);

  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(box().state().pipe_resets, before + 1);
  EXPECT_FALSE(box().endpoint_stalled(box::kEndpointRecord, machine().frame() + 1));
  EXPECT_TRUE(traced("ResetPipe - success\n"));
}

// A stop and restart selects the configuration again and makes new pipe objects; a handle
// opened before it names its pipe by number, so its RESET_PIPE reaches the pipe of now. (A stale
// pipe handle shows for certain under AddressSanitizer, which never hands the old object's memory
// to the new pipe.)
TEST_F(ResetTest, ResetPipeOnAHandleOpenedBeforeARestartResetsTheCurrentPipe) {
  HANDLE pipe1 = open(L"\\PIPE01");
  ASSERT_NE(pipe1, INVALID_HANDLE_VALUE);
  ASSERT_EQ(machine().stop_and_restart(port()), STATUS_SUCCESS);
  box().stall_endpoint(box::kEndpointRecord);
  uint32_t before = box().state().pipe_resets;

  Reply r = ioctl_on(pipe1, ZQ_USB_R_IOCTL_RESET_PIPE, {}, nullptr);

  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(box().state().pipe_resets, before + 1);
  EXPECT_FALSE(box().endpoint_stalled(box::kEndpointRecord, machine().frame() + 1));
}

TEST_F(ResetTest, ResetPipeOnAHandleWithoutAPipe) {
  uint32_t before = box().state().pipe_resets;
  Reply r = ioctl(ZQ_USB_R_IOCTL_RESET_PIPE, {}, nullptr);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(box().state().pipe_resets, before);
  EXPECT_TRUE(positions(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_RESET_PIPE).empty());
}

TEST_F(ResetTest, ResetPipeFailureIsReported) {
  HANDLE pipe0 = open(L"\\PIPE00");
  ASSERT_NE(pipe0, INVALID_HANDLE_VALUE);
  // The reset's own request is the one after the caller's.
  sim::pool_fail(sim::kTagIrp, 2);
  Reply r = ioctl_on(pipe0, ZQ_USB_R_IOCTL_RESET_PIPE, {}, nullptr);
  sim::pool_fail_clear();
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("ResetPipe - failed\n"));
  EXPECT_FALSE(traced("ResetPipe - success\n"));
}

TEST_F(ResetTest, ResetDeviceResetsThePortAndRestartsThePipes) {
  uint32_t before = machine().port_resets(port());
  Reply r = ioctl(ZQ_USB_R_IOCTL_RESET_DEVICE, {}, nullptr);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine().port_resets(port()), before + 1);
  EXPECT_TRUE(traced("ResetDevice - begins\n"));
  EXPECT_TRUE(traced("ResetDevice - ends\n"));
  EXPECT_TRUE(all_pipes_started());
  EXPECT_TRUE(box().setup_log().empty());
}

TEST_F(ResetTest, ResetDeviceReportsAFailedPortReset) {
  // The caller's request, the connection check, then the port reset: the third fails.
  uint32_t before = machine().port_resets(port());
  sim::pool_fail(sim::kTagIrp, 3);
  Reply r = ioctl(ZQ_USB_R_IOCTL_RESET_DEVICE, {}, nullptr);
  sim::pool_fail_clear();
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine().port_resets(port()), before);
  EXPECT_TRUE(traced("ResetDevice - ends\n"));
  EXPECT_TRUE(all_pipes_started());
}

TEST_F(ResetTest, ResetUsbResetsThePortBeforeTellingTheBox) {
  machine().clear_pdo_requests(port());
  Reply r = ioctl(ZQ_USB_R_IOCTL_RESET_USB, {}, nullptr);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("Entering ZQ_USB_R_IOCTL_RESET_USB_Handler\n "));

  std::vector<size_t> resets = positions(IOCTL_INTERNAL_USB_RESET_PORT);
  std::vector<size_t> transfers = positions(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_CONTROL_TRANSFER);
  ASSERT_EQ(resets.size(), 1u);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_LT(resets[0], transfers[0]);

  std::vector<box::SetupRecord> log = box().setup_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
  EXPECT_EQ(log[0].setup.bRequest, 36);
  EXPECT_EQ(log[0].setup.wValue, 0);
  EXPECT_EQ(log[0].setup.wIndex, 0);
  EXPECT_EQ(log[0].setup.wLength, 0);
  EXPECT_EQ(box().state().usb_reset_requests, 1u);
  EXPECT_TRUE(all_pipes_started());
}

TEST_F(ResetTest, ResetUsbWhosePortResetFailsTellsTheBoxNothing) {
  // The caller's request, the connection check, then the port reset: the third fails.
  uint32_t before = machine().port_resets(port());
  sim::pool_fail(sim::kTagIrp, 3);
  Reply r = ioctl(ZQ_USB_R_IOCTL_RESET_USB, {}, nullptr);
  sim::pool_fail_clear();

  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine().port_resets(port()), before);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_RESET_USB_Handler: ResetDevice Error.\n"));
  EXPECT_TRUE(traced("ResetDevice - ends\n"));
  EXPECT_TRUE(box().setup_log().empty());
  EXPECT_EQ(box().state().usb_reset_requests, 0u);
  // The pipes were stopped for the reset and are started again all the same.
  EXPECT_TRUE(all_pipes_started());
  EXPECT_EQ(positions(IOCTL_INTERNAL_USB_GET_PORT_STATUS).size(), 1u);
}

TEST_F(ResetTest, ResetUsbWhoseRequestFails) {
  box::ControlFault fault;
  fault.request = 36;
  box().add_control_fault(fault);
  Reply r = ioctl(ZQ_USB_R_IOCTL_RESET_USB, {}, nullptr);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(traced("ZQ_USB_R_IOCTL_RESET_USB_Handler: Failed to SendControlTransfer. status = 0xc0000001 \n"));
}

TEST_F(ResetTest, AutoResetCodesOnlyAskTheBox) {
  uint32_t before = machine().port_resets(port());
  ASSERT_EQ(ioctl(ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET, {}, nullptr).status, STATUS_SUCCESS);
  EXPECT_TRUE(box().state().auto_reset);
  ASSERT_EQ(ioctl(ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET, {}, nullptr).status, STATUS_SUCCESS);
  EXPECT_FALSE(box().state().auto_reset);
  EXPECT_EQ(machine().port_resets(port()), before);
}

}  // namespace

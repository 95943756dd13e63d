// Unplugging and removal: the device goes with everything it owns; a handle left open sees its
// requests refused until it is closed.
#include "ZqUsbTest.h"

namespace zqtest {
namespace {

class Removal : public ZqUsbTest {
 protected:
  void expect_nothing_of_the_driver_left() {
    EXPECT_EQ(sim::pool_usage(ZQUSB_POOL_TAG).blocks, 0u);
    EXPECT_EQ(sim::pool_usage(ZQUSB_FIFO_TAG).blocks, 0u);
    EXPECT_EQ(sim::pool_usage(ZQUSB_BUFFER_TAG).blocks, 0u);
    EXPECT_TRUE(sim::kmdf::objects_alive().empty());
    EXPECT_TRUE(machine().interfaces(GUID_DEVINTERFACE_ZQUSB, false).empty());
  }
};

TEST_F(Removal, UnpluggingRemovesTheDeviceWithNothingLeft) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  unplug();
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_FALSE(machine().driver_loaded());  // the last device went, so did the driver
  expect_nothing_of_the_driver_left();
}

TEST_F(Removal, AnOpenHandleSeesEveryLaterRequestRefusedUntilItCloses) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  unplug();
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);
  EXPECT_TRUE(interface_path().empty());

  UCHAR buffer[8] = {};
  DWORD n = 99;
  EXPECT_FALSE(DeviceIoControl(h, 0x222008, buffer, 1, buffer, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));  // STATUS_INVALID_DEVICE_STATE
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));
  EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));

  EXPECT_EQ(ioctl(h, 0x22207C, nullptr, 0, buffer, 1), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(read(h, buffer, 4), STATUS_INVALID_DEVICE_STATE);

  close(h);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  expect_nothing_of_the_driver_left();
}

TEST_F(Removal, AnOrderlyRemovalDeletesTheDeviceToo) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
  expect_nothing_of_the_driver_left();
}

TEST_F(Removal, APluggedBoxAgainGetsAFreshDevice) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  unplug();
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
  EXPECT_EQ(sim::pool_usage(ZQUSB_FIFO_TAG).blocks, 3u);
  HANDLE h = open();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
}

// What the framework answers itself: a zero-length read or write never reaches the driver; a
// code the driver rejects comes back with its status and no information.
TEST_F(Removal, ZeroLengthReadsAndWritesNeverReachTheDriver) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR buffer[8] = {};
  ULONG_PTR information = 99;
  EXPECT_EQ(ioctl(h, 0x222010, nullptr, 0, buffer, 1, &information), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(information, 0u);
  sim::clear_traces();
  DWORD n = 99;
  EXPECT_TRUE(ReadFile(h, buffer, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WriteFile(h, buffer, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(trace_contains("Entered ZqUsb_EvtIoRead"));
  EXPECT_FALSE(trace_contains("Entered ZqUsb_EvtIoWrite"));
}

}  // namespace
}  // namespace zqtest

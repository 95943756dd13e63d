// Power: the device follows the system's power state, and a request that finds it below D0
// powers it up before it is dispatched.
#include "lifecycle_support.h"

namespace wdmtest {
namespace {

class Power : public BoxTest {
 protected:
  NTSTATUS system_power(SYSTEM_POWER_STATE s, unsigned port = 0) {
    POWER_STATE ps;
    ps.SystemState = s;
    return machine().send_power(port, IRP_MN_SET_POWER, SystemPowerState, ps);
  }
  DEVICE_POWER_STATE power(unsigned port = 0) { return device(port)->CurrentDevicePowerState(); }
};

TEST_F(Power, TheDeviceIsAtD0InTheWorkingStateAndAtD3InEveryOther) {
  const struct {
    SYSTEM_POWER_STATE system;
    DEVICE_POWER_STATE device;
  } cases[] = {
      {PowerSystemSleeping1, PowerDeviceD3}, {PowerSystemWorking, PowerDeviceD0}, {PowerSystemSleeping2, PowerDeviceD3},
      {PowerSystemSleeping3, PowerDeviceD3}, {PowerSystemWorking, PowerDeviceD0}, {PowerSystemHibernate, PowerDeviceD3},
      {PowerSystemShutdown, PowerDeviceD3},  {PowerSystemWorking, PowerDeviceD0}, {PowerSystemWorking, PowerDeviceD0},
  };
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  EXPECT_EQ(power(), PowerDeviceD0);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.system));
    machine().clear_pdo_requests(0);
    DEVICE_POWER_STATE before = power();
    EXPECT_EQ(system_power(c.system), STATUS_SUCCESS);
    EXPECT_EQ(power(), c.device);
    // The system request went down, and a device request with it when the state changed.
    EXPECT_EQ(count_requests(machine().pdo_requests(0), IRP_MJ_POWER), before == c.device ? 1u : 2u);
  }
  // Power changes leave the PnP state and the streams alone.
  EXPECT_TRUE(device()->IsStarted());
  EXPECT_EQ(box_.state().configuration, 1);
}

// The request below D0 comes back answered, the power-up went down before it, and the device
// stays at D0 after it.
TEST_F(Power, ARequestBelowD0PowersTheDeviceUpFirst) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(power(), PowerDeviceD3);

  machine().clear_pdo_requests(0);
  UCHAR code = 0;
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_GET_BOARD_CODE, nullptr, 0, &code, 1), STATUS_SUCCESS);
  EXPECT_EQ(code, 0x01);
  EXPECT_EQ(power(), PowerDeviceD0);
  std::vector<sim::PdoRequest> log = machine().pdo_requests(0);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].major, IRP_MJ_POWER);
  EXPECT_EQ(log[0].minor, IRP_MN_SET_POWER);
  EXPECT_EQ(log[1].urb_function, URB_FUNCTION_VENDOR_ENDPOINT);
  EXPECT_EQ(count_requests(log, IRP_MJ_POWER), 1u);

  // Requests answered by the device itself power it up too; the close goes as it is.
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  UCHAR v = 0;
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1), STATUS_SUCCESS);
  EXPECT_EQ(v, ZQ_USB_R_WDM_VERSION);
  EXPECT_EQ(power(), PowerDeviceD0);
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  close(h);
  EXPECT_EQ(power(), PowerDeviceD3);

  // Waking the system finds the device at D0 already and asks for nothing.
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  h = open();  // the open itself is a request
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(power(), PowerDeviceD0);
  machine().clear_pdo_requests(0);
  EXPECT_EQ(system_power(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(count_requests(machine().pdo_requests(0), IRP_MJ_POWER), 1u);
  close(h);
}

// A stream running into a sleep is neither stopped nor restarted by the device.
TEST_F(Power, ARunningStreamOutlivesASleep) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(ioctl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(system_power(PowerSystemWorking), STATUS_SUCCESS);
  uint64_t packets = box_.in_packets();
  EXPECT_TRUE(machine().run_until([&] { return box_.in_packets() > packets + 20; }, 1000));
  UCHAR buffer[256];
  ULONG_PTR n = 0;
  EXPECT_EQ(read(h, buffer, sizeof buffer, &n), STATUS_SUCCESS);
  EXPECT_GT(n, 0u);
  EXPECT_EQ(ioctl(h, ZQ_USB_R_IOCTL_STOP_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  close(h);
}

}  // namespace
}  // namespace wdmtest

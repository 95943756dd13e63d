// The whole road: an application on a machine with three boxes, as it sees them through the
// application calls, from finding them to the machine's shut-down.
#include "lifecycle_support.h"

namespace wdmtest {
namespace {

using Road = BoxTest;

constexpr unsigned kBoxes = 3;

UCHAR version_of(HANDLE h) {
  UCHAR v = 0;
  DWORD n = 0;
  if (!DeviceIoControl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1, &n, nullptr) || n != 1) return 0;
  return v;
}

NTSTATUS system_power(sim::Machine& m, SYSTEM_POWER_STATE s) {
  POWER_STATE ps;
  ps.SystemState = s;
  NTSTATUS result = STATUS_SUCCESS;
  for (unsigned port = 0; port < kBoxes; port++) {
    NTSTATUS st = m.send_power(port, IRP_MN_SET_POWER, SystemPowerState, ps);
    if (!NT_SUCCESS(st)) result = st;
  }
  return result;
}

TEST_F(Road, ThreeBoxesFromArrivalToShutDown) {
  for (unsigned port = 0; port < kBoxes; port++) ASSERT_EQ(plug(port), STATUS_SUCCESS);

  // Found by the interface class, one path per box; each opens once.
  const std::vector<std::wstring> paths = interface_paths();
  ASSERT_EQ(paths.size(), size_t(kBoxes));
  std::vector<HANDLE> handles;
  for (const std::wstring& path : paths) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    handles_.push_back(h);
    handles.push_back(h);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(version_of(h), ZQ_USB_R_WDM_VERSION);
  }

  // A rebalance while the application holds its handles is refused, and nothing changes.
  for (unsigned port = 0; port < kBoxes; port++) EXPECT_EQ(machine().stop_and_restart(port), STATUS_DEVICE_BUSY);
  for (HANDLE h : handles) EXPECT_EQ(version_of(h), ZQ_USB_R_WDM_VERSION);

  // With the handles closed it goes through; the same paths lead to the restarted boxes.
  for (HANDLE h : handles) close(h);
  handles.clear();
  for (unsigned port = 0; port < kBoxes; port++) EXPECT_EQ(machine().stop_and_restart(port), STATUS_SUCCESS);
  EXPECT_EQ(interface_paths(), paths);
  for (const std::wstring& path : paths) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    handles_.push_back(h);
    handles.push_back(h);
    EXPECT_EQ(version_of(h), ZQ_USB_R_WDM_VERSION);
  }

  // A power-down and back with the handles open.
  EXPECT_EQ(system_power(machine(), PowerSystemSleeping3), STATUS_SUCCESS);
  for (unsigned port = 0; port < kBoxes; port++) EXPECT_EQ(device(port)->CurrentDevicePowerState(), PowerDeviceD3);
  EXPECT_EQ(system_power(machine(), PowerSystemWorking), STATUS_SUCCESS);
  for (unsigned port = 0; port < kBoxes; port++) EXPECT_EQ(device(port)->CurrentDevicePowerState(), PowerDeviceD0);
  for (HANDLE h : handles) EXPECT_EQ(version_of(h), ZQ_USB_R_WDM_VERSION);
  EXPECT_EQ(interface_paths(), paths);

  // The application ends, the machine shuts down, and nothing of the driver is left.
  for (HANDLE h : handles) close(h);
  EXPECT_EQ(system_power(machine(), PowerSystemShutdown), STATUS_SUCCESS);
  machine_.reset();
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  EXPECT_EQ(sim::pool_usage().blocks, 0u);
  EXPECT_EQ(sim::irps_alive(), 0u);
  EXPECT_TRUE(sim::leaks().empty());
  EXPECT_TRUE(sim::faults().empty());
}

}  // namespace
}  // namespace wdmtest

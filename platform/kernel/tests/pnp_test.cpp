// The PnP manager and the I/O manager with a small WDM driver: loading and unloading, AddDevice
// and start failures, surprise removal with a handle open, orderly removal, exclusive devices,
// file names after the interface path, and requests the bus sees.
#include <wdm.h>

#include "expect_fault.h"
#include "fake_function.h"
#include "sim/test_support.h"
#include "test_driver.h"

using testkit::FakeFunction;
using testkit::g_config;
using testkit::g_record;
using testkit::kTestInterface;

namespace {

// Each test gets a machine with the test driver installed but no box plugged in. g_config and
// g_record are globals, so SetUp resets them first. The boxes are fixture members and therefore
// outlive TearDown, even when a test leaves one plugged in.
class Pnp : public sim::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    testkit::reset_driver();
    machine().install_driver(L"ZqTest", testkit::DriverEntry);
  }
  // Opens the first listed interface. Without one it reports STATUS_OBJECT_NAME_NOT_FOUND itself,
  // so status, when given, is written on both paths. The suffix is appended as it is, so a file
  // name needs its own leading backslash.
  HANDLE open(const std::wstring& suffix = L"", NTSTATUS* status = nullptr) {
    auto paths = machine().interfaces(kTestInterface);
    if (paths.empty()) {
      if (status) *status = STATUS_OBJECT_NAME_NOT_FOUND;
      return nullptr;
    }
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb;
    NTSTATUS s = sim::io::create(paths[0] + suffix, GENERIC_READ | GENERIC_WRITE, &h, &iosb);
    if (status) *status = s;
    return NT_SUCCESS(s) ? h : nullptr;
  }
  // Searches the whole record, so it tells that a request came, not when, how often or for which
  // box. A check that something has not come yet must stand before the step that brings it.
  bool saw(UCHAR minor) {
    for (UCHAR m : g_record.pnp_minors)
      if (m == minor) return true;
    return false;
  }
  FakeFunction a_, b_, c_;
};

TEST_F(Pnp, PlugLoadsTheDriverOnceAndStartsEachBox) {
  // Written before the first plug, because that is when the driver is loaded.
  machine().registry().set_dword(machine().registry_path() + L"\\Parameters", L"Value", 7);
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  ASSERT_EQ(machine().plug(1, &b_), STATUS_SUCCESS);
  EXPECT_EQ(g_record.entries, 1);
  EXPECT_EQ(g_record.parameter, 7u);
  EXPECT_EQ(g_record.registry_path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZqTest");
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
  auto paths = machine().interfaces(kTestInterface);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], L"\\\\?\\usb#vid_1234&pid_5678#1#{5d1e0a2c-8b7f-4c1a-9e3d-2f6a7b8c9d01}");
  EXPECT_TRUE(machine().capabilities(0).Removable);
  // The extension is looked up by the address it was registered under, so &g_record serves as a
  // key here, not as data.
  auto* ext = static_cast<ULONG*>(IoGetDriverObjectExtension(machine().driver_object(), &g_record));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(*ext, 0x5A5Au);
  // The first box goes: the driver stays for the second; the last one takes the driver with it.
  machine().unplug(0);
  EXPECT_TRUE(machine().driver_loaded());
  EXPECT_EQ(machine().interfaces(kTestInterface).size(), 1u);
  machine().unplug(1);
  EXPECT_FALSE(machine().driver_loaded());
  EXPECT_EQ(g_record.unloads, 1);
  // With the driver gone, a new box has to load it again, which takes the entry count from 1 to 2.
  ASSERT_EQ(machine().plug(2, &c_), STATUS_SUCCESS);
  EXPECT_EQ(g_record.entries, 2);
}

// The two failures end differently. A failed AddDevice leaves the box without a driver; a failed
// start comes after AddDevice, so the device has to be taken down with a remove request. One
// remove in total shows that the first failure sent none.
TEST_F(Pnp, FailedAddDeviceOrStartLeavesNothingBehind) {
  g_config.add_device_status = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(machine().plug(0, &a_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kNoDriver);
  EXPECT_FALSE(machine().driver_loaded());
  g_config.add_device_status = STATUS_SUCCESS;
  g_config.start_status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(machine().plug(1, &b_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(machine().device_state(1), sim::DeviceState::kStartFailed);
  EXPECT_EQ(g_record.removes, 1);
  EXPECT_TRUE(machine().interfaces(kTestInterface).empty());
}

NTSTATUS FailingEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_INSUFFICIENT_RESOURCES; }

TEST_F(Pnp, FailedDriverEntryLeavesTheBoxWithoutDriver) {
  // Takes the place of the driver that SetUp installed, so the plug below runs FailingEntry.
  machine().install_driver(L"Broken", FailingEntry);
  EXPECT_EQ(machine().plug(0, &a_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(machine().last_driver_entry_status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(machine().driver_loaded());
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kNoDriver);
}

// The count of 2 lets the bus create its device object and fails the next one, which the driver
// asks for in AddDevice. Its status comes back through plug unchanged.
TEST_F(Pnp, ScriptedDeviceObjectFailureReachesAddDevice) {
  sim::pool_fail(sim::kTagDevice, 2);  // the first is the bus's PDO
  EXPECT_EQ(machine().plug(0, &a_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kNoDriver);
}

TEST_F(Pnp, SurpriseRemovalWaitsForTheLastHandleBeforeRemoval) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, nullptr);
  // The open handle splits the removal in two: the surprise removal and the loss of the interface
  // come at once, REMOVE_DEVICE waits for the close.
  machine().unplug(0);
  EXPECT_TRUE(saw(IRP_MN_SURPRISE_REMOVAL));
  EXPECT_FALSE(saw(IRP_MN_REMOVE_DEVICE));
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);
  EXPECT_TRUE(machine().interfaces(kTestInterface).empty());
  EXPECT_EQ(sim::io::close(h), STATUS_SUCCESS);
  EXPECT_TRUE(saw(IRP_MN_REMOVE_DEVICE));
  // The port is kEmpty because the box was pulled out; after an orderly remove it is kRemoved.
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
}

TEST_F(Pnp, OrderlyRemovalAsksFirst) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  // The driver's refusal stops the removal: the device gets a cancel request and stays started.
  // The single remove counted at the end belongs to the second attempt.
  g_config.query_remove_status = STATUS_DEVICE_BUSY;
  EXPECT_EQ(machine().remove(0), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(saw(IRP_MN_CANCEL_REMOVE_DEVICE));
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
  g_config.query_remove_status = STATUS_SUCCESS;
  EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
  EXPECT_EQ(g_record.removes, 1);
}

TEST_F(Pnp, StopAndRestartStartsAgain) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
  // The final state equals the one before the call, so the two stop requests are what prove that
  // the device really went through a stop.
  EXPECT_TRUE(saw(IRP_MN_QUERY_STOP_DEVICE));
  EXPECT_TRUE(saw(IRP_MN_STOP_DEVICE));
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStarted);
}

TEST_F(Pnp, ExclusiveDeviceRefusesASecondOpen) {
  // Set before the plug, because a device object is made exclusive when it is created.
  g_config.exclusive = true;
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  HANDLE first = open();
  ASSERT_NE(first, nullptr);
  NTSTATUS s;
  EXPECT_EQ(open(L"", &s), nullptr);
  EXPECT_EQ(s, STATUS_ACCESS_DENIED);
  sim::io::close(first);
  // Closing the first handle makes the device free again, so the refusal was about the open handle
  // and not lasting.
  HANDLE again = open();
  EXPECT_NE(again, nullptr);
  sim::io::close(again);
}

TEST_F(Pnp, FileNameIsWhatFollowsTheInterfacePath) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  HANDLE h = open(L"\\PIPE01");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(g_record.last_file_name, L"\\PIPE01");
  sim::io::close(h);
  h = open();
  EXPECT_EQ(g_record.last_file_name, L"");
  sim::io::close(h);
  NTSTATUS s;
  // Glued on without a backslash, the x makes a different interface name, which does not exist.
  EXPECT_EQ(open(L"x", &s), nullptr);  // not a name boundary
  EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Pnp, CloseAndPowerAreSeenByTheBus) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  // Drops the requests of the start, so that what is found below comes from the close and the
  // power request.
  machine().clear_pdo_requests(0);
  HANDLE h = open();
  sim::io::close(h);
  POWER_STATE d0;
  // The union member has to match the DevicePowerState type passed below.
  d0.DeviceState = PowerDeviceD0;
  EXPECT_EQ(machine().send_power(0, IRP_MN_SET_POWER, DevicePowerState, d0), STATUS_SUCCESS);
  auto seen = machine().pdo_requests(0);
  bool close = false, power = false;
  for (auto& r : seen) {
    close |= r.major == IRP_MJ_CLOSE;
    power |= r.major == IRP_MJ_POWER && r.minor == IRP_MN_SET_POWER;
  }
  EXPECT_TRUE(close);
  EXPECT_TRUE(power);
}

// A handle left open on a removed device is closed only after the box has come back as a new
// device: it does not count against the new device's handles, whose last close still brings the
// removal that an unplug deferred.
TEST_F(Pnp, AHandleOfARemovedDeviceDoesNotCountForItsSuccessor) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  HANDLE old_device = open();
  ASSERT_NE(old_device, nullptr);
  // Unlike an unplug, this removal completes although a handle is still open.
  ASSERT_EQ(machine().remove(0), STATUS_SUCCESS);
  // Empties the port so that the same box can be plugged in again as a new device.
  machine().unplug(0);
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  HANDLE new_device = open();
  ASSERT_NE(new_device, nullptr);
  // If this close counted for the new device, its handle count would drop to zero and the unplug
  // below would remove it at once.
  EXPECT_EQ(sim::io::close(old_device), STATUS_SUCCESS);
  machine().unplug(0);
  // Settling first makes the check below mean that the removal is held back, not merely still to
  // be processed.
  machine().settle();
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);  // its handle is open
  EXPECT_EQ(sim::io::close(new_device), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_FALSE(machine().driver_loaded());
}

// The requests of the PnP manager and the close of a handle get through an allocation failure
// (the driver's own requests fail as scripted): a removal is never left half done.
TEST_F(Pnp, RemovalAndCloseGetThroughAFailedIrpAllocation) {
  ASSERT_EQ(machine().plug(0, &a_), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, nullptr);
  sim::pool_fail(sim::kTagIrp, 1);  // the cleanup's
  EXPECT_EQ(sim::io::close(h), STATUS_SUCCESS);
  // The close request still reached the driver although the allocation for the cleanup before it
  // had failed.
  EXPECT_EQ(g_record.majors.back(), IRP_MJ_CLOSE);
  sim::pool_fail(sim::kTagIrp, 2);  // the REMOVE_DEVICE after the query
  EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
  EXPECT_EQ(g_record.removes, 1);
  EXPECT_FALSE(machine().driver_loaded());
}

// The value was not returned by any open, so close has to refuse it with a status.
TEST_F(Pnp, ClosingAnUnknownHandleFails) {
  EXPECT_EQ(sim::io::close(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
}

}  // namespace

// The request gate and the PnP life of a started device: what goes down the stack, the
// capabilities, requests held through stop and removal queries and what becomes of them,
// cancellation by the application, surprise removal with a handle open, and stop/start cycles.
#include "lifecycle_support.h"

namespace wdmtest {
namespace {

class Gating : public BoxTest {
 protected:
  UCHAR version(HANDLE h, NTSTATUS* status = nullptr) {
    UCHAR v = 0;
    NTSTATUS s = ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1);
    if (status) *status = s;
    return v;
  }
  size_t held() { return device() ? device()->HeldRequestCount() : 0; }
};

// --- what the device hands down

TEST_F(Gating, CloseInternalControlAndSystemControlGoDownTheStack) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  machine().clear_pdo_requests(0);

  // The bus's answer comes back as it was.
  ULONG port_status = 0;
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(sim::io::internal_device_control(h, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status, &iosb),
            STATUS_SUCCESS);
  EXPECT_NE(port_status & USBD_PORT_CONNECTED, 0u);
  {
    KernelRequest wmi(fdo(), IRP_MJ_SYSTEM_CONTROL);
    wmi.wait();
  }
  EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
  close(h);

  std::vector<sim::PdoRequest> log = machine().pdo_requests(0);
  EXPECT_EQ(count_requests(log, IRP_MJ_INTERNAL_DEVICE_CONTROL), 1u);
  EXPECT_EQ(count_requests(log, IRP_MJ_SYSTEM_CONTROL), 1u);
  EXPECT_EQ(count_requests(log, IRP_MJ_CLOSE), 1u);
  // Answered by the device itself.
  EXPECT_EQ(count_requests(log, IRP_MJ_CLEANUP), 0u);
  EXPECT_EQ(count_requests(log, IRP_MJ_DEVICE_CONTROL), 0u);
  // Nothing handed down still counts.
  EXPECT_EQ(device()->OutstandingRequestCount(), 0);
}

TEST_F(Gating, TheCapabilitiesAllowSurpriseRemoval) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  DEVICE_CAPABILITIES caps = machine().capabilities(0);
  EXPECT_TRUE(caps.SurpriseRemovalOK);
  // The rest is the bus's answer.
  EXPECT_TRUE(caps.Removable);
  EXPECT_EQ(caps.Address, 0u);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(machine().send_pnp(0, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
}

// --- queries

TEST_F(Gating, AQueryWithAHandleOpenIsRefusedAndChangesNothing) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_DEVICE_BUSY);
  EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
  EXPECT_EQ(machine().remove(0), STATUS_DEVICE_BUSY);
  EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
  EXPECT_TRUE(device()->IsStarted());
  EXPECT_EQ(interface_paths().size(), 1u);
  close(h);
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
}

// Running transfers hold a stop back; a removal only looks at handles, stops the transfers
// resubmitting and waits for them.
TEST_F(Gating, RunningTransfersRefuseAStopButNotARemoval) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_EQ(ioctl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  close(h);
  EXPECT_EQ(machine().stop_and_restart(0), STATUS_DEVICE_BUSY);
  uint64_t packets = box_.in_packets();
  EXPECT_TRUE(machine().run_until([&] { return box_.in_packets() > packets + 20; }, 1000)) << "still recording";
  EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
  EXPECT_EQ(machine().transfers_in_flight(0), 0u);
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
}

// --- held requests

// Nothing can be open while a query is accepted, so what arrives then is an open: it is held
// until the device knows where it is going.
enum class Then { kCancel, kStopAndStart, kStopSleepWakeAndStart, kStopAndUnplug, kRemove, kUnplug };

struct HeldCase {
  const char* name;
  UCHAR query;
  Then then;
  NTSTATUS open_status;
};

TEST_F(Gating, AnOpenDuringAQueryIsHeldThenDispatchedOrFailed) {
  const HeldCase cases[] = {
      {"stop query, cancelled", IRP_MN_QUERY_STOP_DEVICE, Then::kCancel, STATUS_SUCCESS},
      {"stop query, stop and start", IRP_MN_QUERY_STOP_DEVICE, Then::kStopAndStart, STATUS_SUCCESS},
      // Back at D0 but not started: still held (no configuration to dispatch into).
      {"stop query, stop, sleep, wake, start", IRP_MN_QUERY_STOP_DEVICE, Then::kStopSleepWakeAndStart, STATUS_SUCCESS},
      {"stop query, unplugged", IRP_MN_QUERY_STOP_DEVICE, Then::kUnplug, STATUS_DELETE_PENDING},
      {"stop query, stop, unplugged", IRP_MN_QUERY_STOP_DEVICE, Then::kStopAndUnplug, STATUS_DELETE_PENDING},
      {"remove query, cancelled", IRP_MN_QUERY_REMOVE_DEVICE, Then::kCancel, STATUS_SUCCESS},
      {"remove query, removed", IRP_MN_QUERY_REMOVE_DEVICE, Then::kRemove, STATUS_DELETE_PENDING},
      {"remove query, unplugged", IRP_MN_QUERY_REMOVE_DEVICE, Then::kUnplug, STATUS_DELETE_PENDING},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    std::vector<std::wstring> paths = interface_paths();
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_EQ(machine().send_pnp(0, c.query), STATUS_SUCCESS);
    EXPECT_EQ(c.query == IRP_MN_QUERY_STOP_DEVICE ? device()->IsStopPending() : device()->IsRemovePending(), TRUE);

    HANDLE h = nullptr;
    Blocking opening([&] {
      IO_STATUS_BLOCK iosb{};
      return sim::io::create(paths[0], GENERIC_READ | GENERIC_WRITE, &h, &iosb);
    });
    ASSERT_TRUE(eventually([&] { return held() == 1; }));

    auto power = [&](SYSTEM_POWER_STATE s) {
      POWER_STATE ps;
      ps.SystemState = s;
      EXPECT_EQ(machine().send_power(0, IRP_MN_SET_POWER, SystemPowerState, ps), STATUS_SUCCESS);
    };
    switch (c.then) {
    case Then::kCancel:
      machine().send_pnp(0,
                         c.query == IRP_MN_QUERY_STOP_DEVICE ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE);
      break;
    case Then::kStopAndStart:
    case Then::kStopSleepWakeAndStart:
      machine().send_pnp(0, IRP_MN_STOP_DEVICE);
      EXPECT_TRUE(device()->IsStopped());
      if (c.then == Then::kStopSleepWakeAndStart) {
        power(PowerSystemSleeping3);
        EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD3);
        power(PowerSystemWorking);
        EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD0);
      }
      EXPECT_FALSE(opening.done());
      EXPECT_EQ(held(), 1u);
      EXPECT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
      break;
    case Then::kStopAndUnplug:
      machine().send_pnp(0, IRP_MN_STOP_DEVICE);
      unplug();
      break;
    case Then::kRemove:
      EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
      break;
    case Then::kUnplug:
      unplug();
      break;
    }
    EXPECT_EQ(opening.result(), c.open_status);
    if (NT_SUCCESS(c.open_status)) {
      handles_.push_back(h);
      EXPECT_TRUE(device()->IsStarted());
      EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
      close(h);
    }
    unplug();
    EXPECT_TRUE(eventually([&] { return !machine().driver_loaded(); }));
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  }
}

// The PnP manager asks before it stops, and the device refuses while a handle is open; a STOP
// sent on its own is how a request on an open handle comes to be held. The application may
// then give up on it from another thread.
TEST_F(Gating, TheApplicationCancelsAHeldRequest) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(interface_paths().empty());

  DWORD error = 0;
  Blocking cancelled([&] {
    UCHAR v = 0;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1, &n, nullptr);
    error = GetLastError();
    return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  });
  ASSERT_TRUE(eventually([&] { return held() == 1; }));
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  EXPECT_EQ(cancelled.result(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(held(), 0u);
  EXPECT_FALSE(CancelIoEx(h, nullptr));  // nothing left to cancel
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

  // One left held goes on at the start.
  UCHAR v = 0;
  Blocking waiting([&] { return ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1); });
  ASSERT_TRUE(eventually([&] { return held() == 1; }));
  EXPECT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(waiting.result(), STATUS_SUCCESS);
  EXPECT_EQ(v, ZQ_USB_R_WDM_VERSION);
  EXPECT_EQ(interface_paths().size(), 1u);
  close(h);
}

// Each allocation of a rebalance failing in turn. One failing in the start fails it, and the
// removal that follows frees what both starts kept; the stop's own deconfigure request is the
// one whose loss the restart rides over (the start selects the configuration again).
TEST_F(Gating, EachAllocationOfARestartFailingInTurn) {
  unsigned start_failures = 0;
  for (uint32_t nth = 1;; nth++) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    ASSERT_LT(nth, 100u);
    if (machine().device_state(0) != sim::DeviceState::kStarted) {
      ASSERT_EQ(plug(), STATUS_SUCCESS);
    }
    const uint64_t base = sim::pool_allocation_count(kWdmTag);
    sim::pool_fail(kWdmTag, nth);
    NTSTATUS s = machine().stop_and_restart(0);
    sim::pool_fail_clear();
    if (sim::pool_allocation_count(kWdmTag) - base < nth) {
      EXPECT_EQ(s, STATUS_SUCCESS);
      break;
    }
    if (s == STATUS_SUCCESS) {
      HANDLE h = open();
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
      EXPECT_EQ(box_.state().configuration, 1);
      close(h);
      continue;
    }
    start_failures++;
    EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine().device_state(0), sim::DeviceState::kStartFailed);
    EXPECT_FALSE(machine().driver_loaded());
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
    EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).blocks, 0u);
    unplug();
  }
  EXPECT_GE(start_failures, 1u);
}

// --- surprise removal

TEST_F(Gating, ASurpriseRemovalWithAHandleOpenWaitsForTheClose) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(ioctl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  // A request held by a STOP (see above) is failed by the removal.
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  Blocking waiting([&] { return ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, nullptr, 0); });
  ASSERT_TRUE(eventually([&] { return held() == 1; }));

  unplug();
  EXPECT_EQ(waiting.result(), STATUS_DELETE_PENDING);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);
  ASSERT_NE(device(), nullptr);
  EXPECT_TRUE(device()->IsSurpriseRemoved());
  EXPECT_TRUE(interface_paths().empty());
  UCHAR buffer[64];
  NTSTATUS s;
  version(h, &s);
  EXPECT_EQ(s, STATUS_DELETE_PENDING);
  EXPECT_EQ(read(h, buffer, sizeof buffer), STATUS_DELETE_PENDING);
  EXPECT_EQ(write(h, buffer, sizeof buffer), STATUS_DELETE_PENDING);
  EXPECT_EQ(held(), 0u);

  // The close goes through, and the removal follows it.
  close(h);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_FALSE(machine().driver_loaded());
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
}

// A request waiting for the box's answer when the cable is pulled comes back failed, and the
// close still lets the removal come.
TEST_F(Gating, ARequestWaitingOnThePulledBoxComesBack) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  box::ControlFault never;
  never.kind = box::ControlFault::Kind::kNever;
  never.request = box::kReqGetBoardCode;
  box_.add_control_fault(never);
  machine().set_clock_mode(sim::ClockMode::kStepped);
  UCHAR code = 0xEE;
  ULONG_PTR n = 99;
  Blocking waiting([&] { return ioctl(h, ZQ_USB_R_IOCTL_GET_BOARD_CODE, nullptr, 0, &code, 1, &n); });
  ASSERT_TRUE(machine().wait_for_timed_waits(1));
  EXPECT_EQ(device()->OutstandingRequestCount(), 1);
  unplug();
  NTSTATUS s = waiting.result();
  EXPECT_FALSE(NT_SUCCESS(s)) << std::hex << s;
  EXPECT_EQ(n, 0u);
  machine().set_clock_mode(sim::ClockMode::kFast);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);
  close(h);
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
}

// --- stop and start

TEST_F(Gating, AStoppedDeviceIsUnconfiguredAndHidden) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(box_.state().configuration, 0);
  EXPECT_TRUE(interface_paths().empty());
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  ASSERT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(box_.state().configuration, 1);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
  close(h);
}

TEST_F(Gating, StopStartCyclesLeakNothingAndKeepThePoolAsTheFirstStartLeftIt) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  const std::vector<std::wstring> paths = interface_paths();
  const sim::PoolUsage wdm = sim::pool_usage(kWdmTag), usbd = sim::pool_usage(sim::kTagUsbd), all = sim::pool_usage();
  for (int cycle = 0; cycle < 5; cycle++) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(machine().stop_and_restart(0), STATUS_SUCCESS);
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, wdm.blocks);
    EXPECT_EQ(sim::pool_usage(kWdmTag).bytes, wdm.bytes);
    EXPECT_EQ(sim::pool_usage(sim::kTagUsbd).bytes, usbd.bytes);
    EXPECT_EQ(sim::pool_usage().bytes, all.bytes);
    EXPECT_EQ(interface_paths(), paths);
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(version(h), ZQ_USB_R_WDM_VERSION);
    close(h);
  }
  EXPECT_EQ(box_.state().configuration, 1);
}

}  // namespace
}  // namespace wdmtest

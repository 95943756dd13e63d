// The gate under concurrent requests: several arriving below D0 at once, requests racing a
// surprise removal, and cancels racing the start that dispatches the held requests.
#include <vector>

#include "lifecycle_support.h"

namespace wdmtest {
namespace {

class LifecycleConcurrent : public BoxTest {
 protected:
  NTSTATUS system_power(SYSTEM_POWER_STATE s) {
    POWER_STATE ps;
    ps.SystemState = s;
    return machine().send_power(0, IRP_MN_SET_POWER, SystemPowerState, ps);
  }
  // The calls of `threads` threads, started together.
  static void together(int threads, const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        ready++;
        while (ready.load() < threads) std::this_thread::yield();
        body(t);
      });
    }
    for (auto& th : pool) th.join();
  }
};

// One power-up however many requests find the device asleep; every one of them is answered.
TEST_F(LifecycleConcurrent, RequestsArrivingTogetherBelowD0ShareOnePowerUp) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(system_power(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD3);
    machine().clear_pdo_requests(0);
    std::atomic<int> answered{0};
    together(4, [&](int) {
      UCHAR v = 0;
      if (ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1) == STATUS_SUCCESS && v == ZQ_USB_R_WDM_VERSION)
        answered++;
    });
    EXPECT_EQ(answered.load(), 4);
    EXPECT_EQ(device()->CurrentDevicePowerState(), PowerDeviceD0);
    EXPECT_EQ(count_requests(machine().pdo_requests(0), IRP_MJ_POWER), 1u);
  }
  close(h);
}

// Requests under way when the cable is pulled are answered or failed with STATUS_DELETE_PENDING;
// the streams die with the bus; the close lets the removal come and it leaves nothing.
TEST_F(LifecycleConcurrent, RequestsRacingASurpriseRemovalEndAnsweredOrDeletePending) {
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(ioctl(h, ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    std::atomic<int> calls{0}, odd{0};
    std::atomic<bool> pulled{false};
    std::thread puller([&] {
      while (calls.load() < 40) std::this_thread::yield();
      unplug();
      pulled = true;
    });
    together(3, [&](int t) {
      for (;;) {
        NTSTATUS s;
        if (t == 0) {
          UCHAR buffer[128];
          s = read(h, buffer, sizeof buffer);
        } else {
          UCHAR v = 0;
          s = ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &v, 1);
          if (s == STATUS_SUCCESS && v != ZQ_USB_R_WDM_VERSION) odd++;
        }
        calls++;
        if (s == STATUS_DELETE_PENDING) break;
        if (s != STATUS_SUCCESS) odd++;
      }
    });
    puller.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(machine().device_state(0), sim::DeviceState::kSurpriseRemoved);
    close(h);
    EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
    EXPECT_EQ(sim::pool_usage(kWdmTag).blocks, 0u);
  }
}

// Held requests, cancels from the application and the start that dispatches them, all at once:
// each request ends once, answered or cancelled.
TEST_F(LifecycleConcurrent, CancelsRacingTheStartEndEachHeldRequestOnce) {
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int answered = 0, cancelled = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    // A STOP on its own holds requests on the open handle (see the gating tests).
    ASSERT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    std::vector<NTSTATUS> results(4, STATUS_PENDING);
    std::vector<UCHAR> versions(4, 0);
    std::vector<std::thread> requests;
    for (size_t t = 0; t < results.size(); t++)
      requests.emplace_back([&, t] { results[t] = ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, &versions[t], 1); });
    ASSERT_TRUE(eventually([&] { return device()->HeldRequestCount() == results.size(); }));
    std::thread canceller([&] { CancelIoEx(h, nullptr); });
    EXPECT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    canceller.join();
    for (auto& th : requests) th.join();
    for (size_t t = 0; t < results.size(); t++) {
      if (results[t] == STATUS_SUCCESS) {
        EXPECT_EQ(versions[t], ZQ_USB_R_WDM_VERSION);
        answered++;
      } else {
        EXPECT_EQ(results[t], STATUS_CANCELLED);
        cancelled++;
      }
    }
    EXPECT_EQ(device()->HeldRequestCount(), 0u);
    EXPECT_EQ(device()->OutstandingRequestCount(), 0);
  }
  EXPECT_EQ(answered + cancelled, 80);
  close(h);
}

}  // namespace
}  // namespace wdmtest

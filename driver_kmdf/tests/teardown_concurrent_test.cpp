// The device going away under an application that keeps using it from several threads: control
// codes, reads and writes race an unplug, an orderly removal and a restart whose start fails.
// Every request either reaches the live device or is refused; nothing lands on a framework
// device, queue or file object that is being deleted, and nothing is left behind.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ZqUsbIoctl.h"
#include "ZqUsbTest.h"

namespace zqtest {
namespace {

class TeardownRace : public ZqUsbTest {};

enum class Teardown { kUnplug, kRemove, kFailedRestart };

TEST_F(TeardownRace, RequestsRacingTheDevicesTeardownAreServedOrRefused) {
  for (Teardown how : {Teardown::kUnplug, Teardown::kRemove, Teardown::kFailedRestart}) {
    for (int round = 0; round < 25; round++) {
      ASSERT_EQ(plug(), STATUS_SUCCESS);
      std::vector<HANDLE> handles = {open(), open(L"\\PIPE01")};
      for (HANDLE h : handles) ASSERT_NE(h, INVALID_HANDLE_VALUE);
      ASSERT_EQ(ioctl(handles[0], ZQ_USB_R_IOCTL_START_RECORD, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
      std::atomic<bool> go{true};
      std::vector<std::thread> threads;
      for (HANDLE h : handles) {
        threads.emplace_back([this, &go, h] {
          UCHAR buffer[64] = {0};
          while (go.load()) {
            ioctl(h, ZQ_USB_R_IOCTL_GET_VERSION, nullptr, 0, buffer, 4);
            read(h, buffer, sizeof buffer);
            write(h, buffer, 9);
            ioctl(h, ZQ_USB_R_IOCTL_READ_STATUS, nullptr, 0, buffer, 4);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300 + 91 * (round % 5)));
      switch (how) {
      case Teardown::kUnplug:
        unplug();
        break;
      case Teardown::kRemove:
        EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
        break;
      case Teardown::kFailedRestart:
        sim::kmdf::fail_call(sim::kmdf::Call::kUsbTargetDeviceSelectConfig, STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(NT_SUCCESS(machine().stop_and_restart(0)));
        sim::kmdf::clear_call_failures();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      go = false;
      for (auto& t : threads) t.join();
      for (HANDLE h : handles) close(h);
      if (how != Teardown::kUnplug) unplug();
      machine().settle();
      ASSERT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
      ASSERT_TRUE(sim::kmdf::objects_alive().empty());
    }
  }
}

}  // namespace
}  // namespace zqtest

// The kernel under concurrency (also run under ThreadSanitizer): completion routines on the
// host-controller thread racing with application threads, spin locks shared between threads,
// user requests from several threads at once.
#include <setupapi.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "fake_function.h"
#include "sim/test_support.h"
#include "streamer.h"
#include "test_driver.h"

namespace {

class Concurrent : public sim::MachineTest {
 protected:
  sim::MachineOptions options() const override {
    sim::MachineOptions o;
    o.clock = sim::ClockMode::kFast;
    return o;
  }
  testkit::FakeFunction fn_;
};

TEST_F(Concurrent, SpinLockExcludesAcrossThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  LONG interlocked = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        counter++;
        KeReleaseSpinLock(&lock, old);
        InterlockedIncrement(&interlocked);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(interlocked, 20000);
}

TEST_F(Concurrent, StreamingCompletionsRaceWithRequestsFromOtherThreads) {
  EXPECT_EQ(machine().plug(0, &fn_), STATUS_NOT_FOUND);  // a bare PDO
  PDEVICE_OBJECT pdo = machine().pdo(0);
  USBD_PIPE_HANDLE out = nullptr, in = nullptr;
  ASSERT_EQ(testkit::select_configuration(pdo, &out, &in, nullptr), STATUS_SUCCESS);
  testkit::Streamer streamer(pdo, in, out);
  streamer.start();
  std::atomic<size_t> read_total{0};
  std::thread reader([&] {
    uint8_t buf[256];
    while (read_total < 4000) read_total += streamer.read(buf, sizeof buf);
  });
  std::thread controller([&] {
    for (int i = 0; i < 50; i++) {
      UCHAR data[8];
      URB urb;
      memset(&urb, 0, sizeof urb);
      UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 10, 0, 0, data, nullptr, 8,
                            nullptr);
      EXPECT_EQ(testkit::submit_urb(pdo, &urb), STATUS_SUCCESS);
    }
  });
  controller.join();
  reader.join();
  streamer.stop_and_wait();
  EXPECT_GE(read_total.load(), 4000u);
  EXPECT_EQ(streamer.failures(), 0u);
  EXPECT_EQ(machine().control_log(0).size(), 50u);
  EXPECT_EQ(machine().transfers_in_flight(0), 0u);
}

TEST_F(Concurrent, ApplicationThreadsShareOneDevice) {
  testkit::reset_driver();
  machine().install_driver(L"ZqTest", testkit::DriverEntry);
  ASSERT_EQ(machine().plug(0, &fn_), STATUS_SUCCESS);
  std::wstring path = machine().interfaces(testkit::kTestInterface).at(0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return;
      for (int i = 0; i < 100; i++) {
        BYTE in[4] = {1, 2, 3, 4}, out[4];
        DWORD got = 0;
        if (DeviceIoControl(h, testkit::IOCTL_TEST_ECHO, in, 4, out, 4, &got, nullptr) && got == 4) ok++;
        BYTE data[64];
        if (!ReadFile(h, data, sizeof data, &got, nullptr) || got != sizeof data) ok--;
      }
      CloseHandle(h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

}  // namespace

// The kernel under concurrency (also run under ThreadSanitizer): completion routines on the
// host-controller thread racing with application threads, spin locks shared between threads,
// user requests from several threads at once.
#include <setupapi.h>
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fake_function.h"
#include "sim/test_support.h"
#include "streamer.h"
#include "test_driver.h"

namespace {

// Drives the simulated kernel from several threads at once and then checks exact totals and
// statuses, so that a lost update or a second completion shows up as a wrong number. The first
// tests use a spin lock, USB requests on a bare PDO and Win32 calls; the later ones load the test
// driver, open handles through sim::io and park requests in the driver until a cancel or a release
// ends them. Threads share one machine and one fake function, and are joined before the final
// checks. The last test takes the device away under load and plugs it in again each round.
class Concurrent : public sim::MachineTest {
 protected:
  // Nothing here steps the clock by hand, so it has to advance by itself.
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
  // A plain long that only the lock protects, while the other counter is incremented after the
  // release. Both must reach 4 threads x 5000 rounds = 20000.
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
    // Reads return up to 256 bytes, so the total can pass 4000 before the loop sees it; the check
    // below is therefore "at least".
    uint8_t buf[256];
    while (read_total < 4000) read_total += streamer.read(buf, sizeof buf);
  });
  // Each control request is submitted and waited for while the bulk stream runs. The 50 rounds
  // account for the whole control log checked at the end.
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
  // The streamer must be idle first, since its own transfers would count as in flight.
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
  // A good echo adds one and a bad read takes one away, so 4 x 100 = 400 is reached only if every
  // open, echo and read worked.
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

// A device-control call that the test driver holds until it is cancelled or released, made on
// its own thread; the status is there once the thread is joined.
struct HeldCall {
  HeldCall(HANDLE h, ULONG code = testkit::IOCTL_TEST_HOLD)
      : thread([this, h, code] {
          IO_STATUS_BLOCK iosb{};
          status = sim::io::device_control(h, code, nullptr, 0, nullptr, 0, &iosb);
        }) {}
  // Covers a test that returns early without calling result(): destroying a thread that is still
  // joinable would terminate the process.
  ~HeldCall() {
    if (thread.joinable()) thread.join();
  }
  // To be called once, because a second join on the same thread throws.
  NTSTATUS result() {
    thread.join();
    return status;
  }
  // Declared before the thread, so it is initialized before the new thread can write to it. In the
  // other order the initial value could overwrite the result.
  NTSTATUS status = STATUS_PENDING;
  std::thread thread;
};

// A HeldCall returns from its constructor before its request need have reached the driver, so
// tests poll here first, for 5000 sleeps of 1 ms at least. The count must match exactly.
bool wait_held(int n) {
  for (int i = 0; i < 5000; i++) {
    if (testkit::held_requests() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Cancel : public Concurrent {
 protected:
  void SetUp() override {
    Concurrent::SetUp();
    // The driver is installed before the plug; without one, plug returns STATUS_NOT_FOUND, as the
    // streaming test shows.
    testkit::reset_driver();
    machine().install_driver(L"ZqTest", testkit::DriverEntry);
    ASSERT_EQ(machine().plug(0, &fn_), STATUS_SUCCESS);
    path_ = machine().interfaces(testkit::kTestInterface).at(0);
  }
  HANDLE open() {
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(sim::io::create(path_, GENERIC_READ | GENERIC_WRITE, &h, &iosb), STATUS_SUCCESS);
    return h;
  }
  std::wstring path_;
};

TEST_F(Cancel, ReachesEveryRequestPendingOnTheHandleAndNoOther) {
  HANDLE a = open(), b = open();
  HeldCall a1(a), a2(a), b1(b);
  ASSERT_TRUE(wait_held(3));
  // The requests on this handle were sent by the HeldCall threads and none by this one.
  EXPECT_EQ(sim::io::cancel(a, /*calling_thread_only=*/true), STATUS_NOT_FOUND);  // other threads' requests
  EXPECT_EQ(sim::io::cancel(a), STATUS_SUCCESS);
  EXPECT_EQ(a1.result(), STATUS_CANCELLED);
  EXPECT_EQ(a2.result(), STATUS_CANCELLED);
  EXPECT_EQ(testkit::held_requests(), 1);
  // The handle is still open but has nothing pending, which differs from the unknown handle
  // further down.
  EXPECT_EQ(sim::io::cancel(a), STATUS_NOT_FOUND);
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(sim::io::device_control(b, testkit::IOCTL_TEST_RELEASE, nullptr, 0, nullptr, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(b1.result(), STATUS_SUCCESS);
  // Handles are 0x1000 plus a multiple of 4, so this odd value is never one of them.
  EXPECT_EQ(sim::io::cancel(reinterpret_cast<HANDLE>(0x7777)), STATUS_INVALID_HANDLE);
  EXPECT_EQ(sim::io::close(a), STATUS_SUCCESS);
  EXPECT_EQ(sim::io::close(b), STATUS_SUCCESS);
}

// The driver completes the request itself while the cancel is on its way: one completion each
// time, and the request's memory outlives the cancel that still points at it.
TEST_F(Cancel, RacesWithTheDriversOwnCompletion) {
  HANDLE h = open();
  for (int round = 0; round < 200; round++) {
    HeldCall held(h);
    ASSERT_TRUE(wait_held(1));
    std::thread releaser([&] {
      IO_STATUS_BLOCK iosb{};
      sim::io::device_control(h, testkit::IOCTL_TEST_RELEASE, nullptr, 0, nullptr, 0, &iosb);
    });
    // The status is ignored: if the release wins, there may be nothing left to cancel. Either
    // order completes the held request, so result() returns.
    sim::io::cancel(h);
    releaser.join();
    NTSTATUS s = held.result();
    EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << std::hex << s;
    EXPECT_EQ(testkit::held_requests(), 0);
  }
  EXPECT_EQ(sim::io::close(h), STATUS_SUCCESS);
}

}  // namespace

// Application threads keep sending requests on their handles, and opening new ones, while the
// device is removed, unplugged or restarted with a start that fails, and plugged in again: each
// request or open either reaches a live driver or is refused, never a device object or driver
// that is going away.
TEST_F(Cancel, IoRacingTheDevicesTeardownNeverReachesItsRemains) {
  enum class Teardown { kRemove, kUnplug, kFailedRestart };
  for (Teardown how : {Teardown::kRemove, Teardown::kUnplug, Teardown::kFailedRestart}) {
    for (int round = 0; round < 60; round++) {
      std::atomic<bool> go{true};
      std::vector<HANDLE> handles;
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; t++) handles.push_back(open());
      for (HANDLE h : handles) {
        // path_ is read here without a lock; that holds because it is reassigned only after these
        // threads are joined.
        threads.emplace_back([this, &go, h] {
          while (go.load()) {
            IO_STATUS_BLOCK iosb{};
            BYTE in[4] = {1, 2, 3, 4}, out[4];
            sim::io::device_control(h, testkit::IOCTL_TEST_ECHO, in, 4, out, 4, &iosb);
            BYTE data[32];
            sim::io::read(h, data, sizeof data, &iosb);
            HANDLE another = nullptr;  // opens race the teardown too
            // Handles opened here are closed at once, as an open handle counts against its device
            // instance.
            if (NT_SUCCESS(sim::io::create(path_, GENERIC_READ, &another, &iosb))) sim::io::close(another);
          }
        });
      }
      // Waits 200 to 422 microseconds (37 x 6 = 222 on top), so the teardown lands at varying
      // points of the request loop.
      std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (round % 7)));
      switch (how) {
      case Teardown::kRemove:
        EXPECT_EQ(machine().remove(0), STATUS_SUCCESS);
        break;
      case Teardown::kUnplug:
        machine().unplug(0);
        break;
      case Teardown::kFailedRestart:
        testkit::g_config.start_status = STATUS_UNSUCCESSFUL;
        EXPECT_EQ(machine().stop_and_restart(0), STATUS_UNSUCCESSFUL);
        // Put back before the plug below, which must start the device again.
        testkit::g_config.start_status = STATUS_SUCCESS;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      go = false;
      for (auto& t : threads) t.join();
      // Closing succeeds even though the device has gone: the handle stays in the table until
      // closed, and cleanup and close requests are simply not sent to a removed instance.
      for (HANDLE h : handles) EXPECT_EQ(sim::io::close(h), STATUS_SUCCESS);
      machine().settle();
      // After a remove or a failed restart the function is still in the port and has to come out
      // before the next plug.
      if (how != Teardown::kUnplug) machine().unplug(0);
      machine().settle();
      ASSERT_EQ(machine().plug(0, &fn_), STATUS_SUCCESS);
      path_ = machine().interfaces(testkit::kTestInterface).at(0);
    }
  }
}

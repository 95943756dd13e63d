// The library's locks under threads: a FIFO between a producer and a consumer, the request gate
// while the PnP manager rebalances, power-ups from several requests at once, and the outstanding
// count dropped by another thread while the removal waits for it.
#include <atomic>

#include "cl_fixture.h"

namespace cltest {
namespace {

using ConcurrentFifoTest = sim::KernelTest;

TEST_F(ConcurrentFifoTest, ProducerAndConsumerSeeEveryByteInOrder) {
  KLockableFifo<UCHAR> fifo(97, NonPagedPool);
  constexpr ULONG kTotal = 200000;
  std::atomic<bool> bad{false};
  std::thread producer([&] {
    UCHAR chunk[13];
    for (ULONG sent = 0; sent < kTotal;) {
      ULONG n = std::min<ULONG>(13, kTotal - sent);
      for (ULONG k = 0; k < n; k++) chunk[k] = UCHAR((sent + k) * 7);
      // Room check and copy in one hold of the lock, as a driver's writer does.
      fifo.Lock();
      ULONG put = fifo.NumberOfItemsAvailableForWrite() >= n ? fifo.Write(chunk, n) : 0;
      fifo.Unlock();
      sent += put;
      if (!put) std::this_thread::yield();
    }
  });
  std::thread consumer([&] {
    UCHAR chunk[29];
    for (ULONG got = 0; got < kTotal;) {
      ULONG n = fifo.LockedRead(chunk, sizeof chunk);
      for (ULONG k = 0; k < n; k++)
        if (chunk[k] != UCHAR((got + k) * 7)) bad = true;
      got += n;
      if (!n) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(bad);
  EXPECT_TRUE(fifo.IsEmpty());
}

using ConcurrentTest = ClassLibTest;

TEST_F(ConcurrentTest, OpensAndRequestsLiveThroughRebalances) {
  script().flags = DO_BUFFERED_IO;  // shared: several threads open at once
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, requests{0};
  for (int t = 0; t < 4; t++) {
    async([&, t] {
      for (ULONG i = 0; !stop; i++) {
        HANDLE h;
        IO_STATUS_BLOCK iosb{};
        if (sim::io::create(L"\\Device\\ClTest0", GENERIC_READ, &h, &iosb) != STATUS_SUCCESS) {
          failures++;
          continue;
        }
        ULONG value = ULONG(t) << 24 | i, out = 0;
        if (sim::io::device_control(h, kIoctlEcho, &value, sizeof value, &out, sizeof out, &iosb) != STATUS_SUCCESS ||
            out != value)
          failures++;
        requests++;
        sim::io::close(h);
      }
    });
  }
  int accepted = 0;
  for (int i = 0; i < 200; i++) {
    NTSTATUS s = machine().stop_and_restart(0);
    EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_DEVICE_BUSY) << s;
    if (s == STATUS_SUCCESS) accepted++;
  }
  stop = true;
  join_all();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(requests, 0);
  EXPECT_EQ(device()->OutstandingRequestCount(), 0);
  EXPECT_EQ(device()->HeldRequestCount(), 0u);
  EXPECT_EQ(device()->OpenHandleCount(), 0);
  RecordProperty("accepted_rebalances", accepted);
}

TEST_F(ConcurrentTest, RequestsBelowD0PowerTheDeviceUpOnce) {
  script().flags = DO_BUFFERED_IO;
  ASSERT_EQ(plug(), STATUS_SUCCESS);
  std::vector<HANDLE> handles(4);
  for (HANDLE& h : handles) ASSERT_EQ(open_path(L"\\Device\\ClTest0", &h), STATUS_SUCCESS);
  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  ASSERT_EQ(machine().send_power(0, IRP_MN_SET_POWER, SystemPowerState, s3), STATUS_SUCCESS);
  machine().clear_pdo_requests(0);
  std::vector<Result> results(handles.size());
  for (size_t i = 0; i < handles.size(); i++) async([&, i] { results[i] = ioctl(handles[i], kIoctlPowerState); });
  join_all();
  for (const Result& r : results) {
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.value, ULONG(PowerDeviceD0));
  }
  size_t set_powers = 0;
  for (const sim::PdoRequest& p : machine().pdo_requests(0))
    if (p.major == IRP_MJ_POWER && p.minor == IRP_MN_SET_POWER) set_powers++;
  EXPECT_EQ(set_powers, 1u);
}

// The device's own work ends on another thread while the removal waits for it: the removal
// deletes the device as soon as the count reaches zero, so dropping the count must be the
// dropping thread's last touch of the device.
TEST_F(ConcurrentTest, RemovalWaitingForTheCountDeletesTheDeviceOnlyAfterTheDrop) {
  for (int round = 0; round < 100; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(plug(), STATUS_SUCCESS);
    TestDevice* dev = device();
    dev->IncrementOutstandingRequestCount();
    std::thread remover([&] { machine().remove(0); });
    ASSERT_TRUE(eventually([&] { return dev->IsRemoved(); }));
    dev->DecrementOutstandingRequestCount();
    remover.join();
    ASSERT_EQ(machine().device_state(0), sim::DeviceState::kRemoved);
    machine().unplug(0);
  }
}

}  // namespace
}  // namespace cltest

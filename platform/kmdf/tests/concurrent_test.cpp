// Threads against the framework: queue callbacks never overlap under queue synchronization,
// transfers complete on the host controller's thread while the test thread sends, and cancels
// race the resends of the requests they aim at.
#include <atomic>
#include <chrono>
#include <thread>

#include "fx_fixture.h"

namespace fxtest {
namespace {

constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

using Concurrent = DriverTest;

TEST_F(Concurrent, QueueCallbacksNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    if (inside.fetch_add(1) != 0) overlaps++;
    std::this_thread::yield();
    calls++;
    inside.fetch_sub(1);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  g_config.on_read = [&](WDFQUEUE, WDFREQUEST r, size_t) {
    if (inside.fetch_add(1) != 0) overlaps++;
    std::this_thread::yield();
    calls++;
    inside.fetch_sub(1);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  plug();
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      UCHAR b[4];
      DWORD n;
      for (int i = 0; i < 200; i++) {
        if ((t + i) % 2) {
          DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, &n, nullptr);
        } else {
          ReadFile(h, b, sizeof b, &n, nullptr);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 800);
  EXPECT_EQ(overlaps.load(), 0);
}

// A request that waits for the presentation lock when the device stops has not been presented:
// it is not offered to EvtIoStop, it waits in the queue through the stop, and its callback runs
// only once the device has started again, never on a device that is stopping.
TEST_F(Concurrent, ARequestWaitingForThePresentationLockWaitsOutAStop) {
  std::atomic<bool> release{false};
  std::atomic<int> presented{0};
  std::atomic<int> stops{0};
  g_config.on_ioctl = [&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    if (presented.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::yield();
    }
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  g_config.on_stop = [&](WDFQUEUE, WDFREQUEST r, ULONG) {
    stops++;
    WdfRequestStopAcknowledge(r, FALSE);
  };
  plug();
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto call = [h] {
    DWORD n;
    return DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, &n, nullptr);
  };
  std::thread first([&] { EXPECT_TRUE(call()); });  // presented, holds the lock in its callback
  while (presented.load() == 0) std::this_thread::yield();
  std::thread second([&] { EXPECT_TRUE(call()); });  // handed to the queue, waits for the lock
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread stopper([&] { EXPECT_EQ(machine().send_pnp(0, IRP_MN_STOP_DEVICE), STATUS_SUCCESS); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  stopper.join();
  first.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(presented.load(), 1);
  EXPECT_EQ(stops.load(), 0);
  EXPECT_EQ(machine().send_pnp(0, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  second.join();
  EXPECT_EQ(presented.load(), 2);
}

struct Stream {
  WDFSPINLOCK lock = nullptr;
  WDFCOLLECTION in_flight = nullptr;
  std::atomic<int> completions{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> resend_cancelled{false};
  std::atomic<int> cancelled{0};
  KEVENT drained;
};

struct Sub {
  Stream* stream = nullptr;
  WDFUSBPIPE pipe = nullptr;
  WDFREQUEST request = nullptr;
  WDFMEMORY urb_memory = nullptr;
  PURB urb = nullptr;
  UCHAR data[160] = {};
};

void fill(Sub* sub) {
  memset(sub->urb, 0, GET_ISO_URB_SIZE(10));
  auto& iso = sub->urb->UrbIsochronousTransfer;
  iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(10));
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(sub->pipe);
  iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  iso.TransferBufferLength = sizeof sub->data;
  iso.TransferBuffer = sub->data;
  iso.NumberOfPackets = 10;
  for (ULONG k = 0; k < 10; k++) iso.IsoPacket[k].Offset = 16 * k;
}

// Resends itself until the stream stops, then leaves the collection under the stream's lock.
VOID on_done(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
  Sub* sub = static_cast<Sub*>(context);
  Stream* s = sub->stream;
  s->completions++;
  const bool cancelled = params->IoStatus.Status == STATUS_CANCELLED;
  if (cancelled) s->cancelled++;
  if (!s->stop.load() && (NT_SUCCESS(params->IoStatus.Status) || (cancelled && s->resend_cancelled.load()))) {
    fill(sub);
    if (NT_SUCCESS(WdfUsbTargetPipeFormatRequestForUrb(sub->pipe, request, sub->urb_memory, nullptr)) &&
        WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(sub->pipe), WDF_NO_SEND_OPTIONS)) {
      return;
    }
  }
  WdfSpinLockAcquire(s->lock);
  WdfCollectionRemove(s->in_flight, request);
  bool last = WdfCollectionGetCount(s->in_flight) == 0;
  WdfSpinLockRelease(s->lock);
  WdfObjectDelete(request);
  if (last) KeSetEvent(&s->drained, IO_NO_INCREMENT, FALSE);
}

class Streaming : public DriverTest {
 protected:
  // Four isochronous IN requests on pipe 1, sent, resending themselves from their routine.
  void start() {
    plug();
    KeInitializeEvent(&s.drained, NotificationEvent, FALSE);
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &s.lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &s.in_flight), STATUS_SUCCESS);
    for (Sub& sub : subs) {
      sub.stream = &s;
      sub.pipe = pipe(1);
      ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(sub.pipe), &sub.request),
                STATUS_SUCCESS);
      WDF_OBJECT_ATTRIBUTES a;
      WDF_OBJECT_ATTRIBUTES_INIT(&a);
      a.ParentObject = sub.request;
      PVOID buffer = nullptr;
      ASSERT_EQ(
          WdfMemoryCreate(&a, NonPagedPool, sim::pool_tag("Turb"), GET_ISO_URB_SIZE(10), &sub.urb_memory, &buffer),
          STATUS_SUCCESS);
      sub.urb = static_cast<PURB>(buffer);
      fill(&sub);
      ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(sub.pipe, sub.request, sub.urb_memory, nullptr), STATUS_SUCCESS);
      WdfRequestSetCompletionRoutine(sub.request, on_done, &sub);
      ASSERT_EQ(WdfCollectionAdd(s.in_flight, sub.request), STATUS_SUCCESS);
    }
    for (Sub& sub : subs) ASSERT_TRUE(WdfRequestSend(sub.request, WdfUsbTargetPipeGetIoTarget(sub.pipe), nullptr));
  }
  void drain() {
    s.stop = true;
    KeWaitForSingleObject(&s.drained, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(WdfCollectionGetCount(s.in_flight), 0u);
    WdfObjectDelete(s.in_flight);
    WdfObjectDelete(s.lock);
  }

  Stream s;
  Sub subs[4];
};

// Cancels aimed at requests that come back and are resent from their routines at any moment:
// a cancel either reaches the send it was aimed at or finds the request idle, never a reset IRP.
TEST_F(Streaming, CancelsRaceTheResendsOfTheirRequests) {
  s.resend_cancelled = true;
  start();
  int delivered = 0;
  for (int i = 0; i < 3000; i++) {
    for (Sub& sub : subs) delivered += WdfRequestCancelSentRequest(sub.request) ? 1 : 0;
    if (i % 8 == 0) std::this_thread::yield();
  }
  drain();
  EXPECT_GT(delivered, 0);
  EXPECT_GT(s.cancelled.load(), 0);
}

TEST_F(Streaming, TransfersResendFromTheirRoutinesWhileControlTransfersRun) {
  start();
  for (int i = 0; i < 30; i++) {
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, 22, 0, 0);
    UCHAR code = 0;
    WDF_MEMORY_DESCRIPTOR d;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, &code, 1);
    ULONG bytes = 0;
    EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(context()->usb, nullptr, nullptr, &setup, &d, &bytes),
              STATUS_SUCCESS);
  }
  machine().run_until([&] { return s.completions.load() >= 40; }, 10000);
  drain();
  EXPECT_GE(s.completions.load(), 40);
}

}  // namespace
}  // namespace fxtest

// The host controller through a bus PDO, without a function driver: descriptors, configuration
// and pipe information, vendor requests and their recording, delayed and unanswered requests,
// isochronous scheduling on the frame clock, pipe and port reset, abort, and unplugging.
#include <usbbusif.h>
#include <usbdlib.h>
#include <wdm.h>

#include <thread>

#include "expect_fault.h"
#include "fake_function.h"
#include "sim/test_support.h"
#include "test_driver.h"

using testkit::FakeFunction;
using testkit::select_configuration;
using testkit::submit_urb;

namespace {

// A URB in flight: its IRP comes back through Done, which keeps it (MORE_PROCESSING).
struct Async {
  // Owned by the test. It remains readable after completion because Done stops the I/O manager
  // from finishing it, and TearDown frees it.
  PIRP irp = nullptr;
  // Raw bytes rather than a URB, because an isochronous URB grows with its packet count.
  std::vector<uint8_t> urb_bytes;
  std::vector<uint8_t> buffer;
  KEVENT done;
  // The values of irql and order here mean that Done has not run yet.
  KIRQL irql = 0xFF;
  std::thread::id thread;
  int order = -1;
  PURB urb() { return reinterpret_cast<PURB>(urb_bytes.data()); }
  NTSTATUS status() const { return irp->IoStatus.Status; }
  bool finished() { return KeReadStateEvent(&done) != 0; }
};

// Hands out completion numbers across all transfers of a test, starting again from 0 in SetUp.
std::atomic<int> g_order{0};

// The event is set last: a thread that sees it signalled may read irql, thread and order straight
// away.
NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* a = static_cast<Async*>(context);
  a->irql = KeGetCurrentIrql();
  a->thread = std::this_thread::get_id();
  a->order = g_order++;
  KeSetEvent(&a->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fixture that owns every transfer a test sends. Tests queue work with iso, vendor or send, move
// the frame clock with step, or let pending work run with settle, and then look at the Async they
// got back.
class Usb : public sim::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_order = 0;
    // No driver installed: the box stays a bare PDO the test talks to.
    EXPECT_EQ(machine().plug(0, &fn_), STATUS_NOT_FOUND);
    pdo_ = machine().pdo(0);
    ASSERT_NE(pdo_, nullptr);
  }
  void TearDown() override {
    // A transfer still in flight refers to its Async, so it is cancelled and given time to come
    // back before its IRP and buffers are freed. This has to happen before the base class tears
    // the machine down.
    for (auto& a : asyncs_) {
      if (!a->finished()) {
        IoCancelIrp(a->irp);
        machine().settle();
      }
      IoFreeIrp(a->irp);
    }
    asyncs_.clear();
    MachineTest::TearDown();
  }

  // Builds and sends one URB. The build callback runs after the URB bytes are zeroed and before
  // the IRP exists, so it fills only the URB and the buffer. The returned pointer is valid until
  // TearDown, since asyncs_ holds each Async by unique_ptr and growing the vector does not move
  // it.
  Async* send(size_t urb_size, const std::function<void(Async*)>& build) {
    auto a = std::make_unique<Async>();
    a->urb_bytes.assign(urb_size, 0);
    KeInitializeEvent(&a->done, NotificationEvent, FALSE);
    build(a.get());
    // One stack location more than the PDO needs: IoSetNextIrpStackLocation makes the extra one
    // current for the test, and the next one belongs to the PDO.
    a->irp = IoAllocateIrp(CCHAR(pdo_->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(a->irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(a->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // Argument1 and IoControlCode share a union but occupy different slots, so neither overwrites
    // the other.
    next->Parameters.Others.Argument1 = a->urb();
    IoSetCompletionRoutine(a->irp, Done, a.get(), TRUE, TRUE, TRUE);
    // Even a request that is going to be refused is expected to return pending, with its result
    // delivered through Done.
    EXPECT_EQ(IoCallDriver(pdo_, a->irp), STATUS_PENDING);
    asyncs_.push_back(std::move(a));
    return asyncs_.back().get();
  }

  // Queues an isochronous transfer of 16 bytes per packet, so the default 10 packets make 160
  // bytes at offsets 0, 16 and so on up to 144. With the ASAP flag the host controller chooses the
  // start frame.
  Async* iso(USBD_PIPE_HANDLE pipe, bool in, ULONG packets = 10) {
    return send(GET_ISO_URB_SIZE(packets), [&](Async* a) {
      a->buffer.assign(16 * packets, 0);
      // The bytes count up from 0xA0 and wrap, so packet 1 starts with 0xB0 and packet 6 with
      // 0x00.
      if (!in)
        for (size_t i = 0; i < a->buffer.size(); i++) a->buffer[i] = uint8_t(0xA0 + i);
      auto& x = a->urb()->UrbIsochronousTransfer;
      x.Hdr.Length = USHORT(GET_ISO_URB_SIZE(packets));
      x.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
      x.PipeHandle = pipe;
      x.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_START_ISO_TRANSFER_ASAP;
      x.TransferBufferLength = ULONG(a->buffer.size());
      x.TransferBuffer = a->buffer.data();
      x.NumberOfPackets = packets;
      for (ULONG k = 0; k < packets; k++) x.IsoPacket[k].Offset = 16 * k;
    });
  }

  // Prefills the buffer with 0x5A, so bytes the function did not write can be told apart. A length
  // of 0 passes a null buffer, for a request without a data stage.
  Async* vendor(USHORT function, bool in, UCHAR request, USHORT value, ULONG length) {
    return send(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), [&](Async* a) {
      a->buffer.assign(length, 0x5A);
      UsbBuildVendorRequest(a->urb(), function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                            (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK, 0, request, value, 0,
                            length ? a->buffer.data() : nullptr, nullptr, length, nullptr);
    });
  }

  // A failed ASSERT here leaves only this helper. The calling test would go on with null handles.
  void configure() { ASSERT_EQ(select_configuration(pdo_, &out_, &in_, &int_), STATUS_SUCCESS); }

  FakeFunction fn_;
  PDEVICE_OBJECT pdo_ = nullptr;
  USBD_PIPE_HANDLE out_ = nullptr, in_ = nullptr, int_ = nullptr;
  std::vector<std::unique_ptr<Async>> asyncs_;
};

TEST_F(Usb, DescriptorsAreAnsweredFromTheFunction) {
  UCHAR buf[64];
  URB urb;
  memset(&urb, 0, sizeof urb);
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               buf, nullptr, sizeof buf, nullptr);
  ASSERT_EQ(submit_urb(pdo_, &urb), STATUS_SUCCESS);
  // The buffer has room for 64 bytes, but the length comes back as the 18 bytes of a device
  // descriptor.
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
  EXPECT_EQ(reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(buf)->idVendor, 0x1234);
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, buf, nullptr, 9, nullptr);
  ASSERT_EQ(submit_urb(pdo_, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 9u);
  // Asking for 9 bytes fetches just the header, yet wTotalLength covers the whole set: 9 for the
  // configuration, 9 for the interface and 7 for each of three endpoints make 39.
  EXPECT_EQ(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buf)->wTotalLength, 39);
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 1,
                               0x409, buf, nullptr, sizeof buf, nullptr);
  // The function has no answer for this string, so it stalls, which appears as a general failure
  // in the IRP and as the exact reason in the URB.
  EXPECT_EQ(submit_urb(pdo_, &urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

TEST_F(Usb, SelectConfigurationGivesPipeInformation) {
  USBD_PIPE_INFORMATION pipes[3];
  ASSERT_EQ(select_configuration(pdo_, &out_, &in_, &int_, pipes), STATUS_SUCCESS);
  EXPECT_EQ(fn_.configuration(), 1);
  EXPECT_EQ(pipes[0].EndpointAddress, 0x01);
  EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeIsochronous);
  EXPECT_EQ(pipes[0].MaximumPacketSize, 16);
  EXPECT_EQ(pipes[1].EndpointAddress, 0x82);
  EXPECT_EQ(pipes[2].EndpointAddress, 0x83);
  EXPECT_EQ(pipes[2].PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(pipes[2].MaximumPacketSize, 8);
  EXPECT_TRUE(out_ && in_ && int_ && out_ != in_);
  // Unconfiguring invalidates the handles.
  URB urb;
  memset(&urb, 0, sizeof urb);
  // A null configuration descriptor asks for the unconfigured state.
  UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
  ASSERT_EQ(submit_urb(pdo_, &urb), STATUS_SUCCESS);
  EXPECT_EQ(fn_.configuration(), 0);
  // Uses the old handle on purpose. The refusal must arrive without the clock being stepped.
  Async* a = iso(in_, true);
  machine().settle();
  EXPECT_EQ(a->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(a->urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(Usb, VendorRequestsReachTheFunctionAndAreRecorded) {
  // Nine bytes are on offer while the request below asks for 8, so the answer must be cut to
  // wLength.
  fn_.reply(10, {{}, {1, 2, 3, 4, 5, 6, 7, 8, 9}});
  Async* get = vendor(URB_FUNCTION_VENDOR_DEVICE, true, 10, 1, 8);
  Async* put = vendor(URB_FUNCTION_VENDOR_ENDPOINT, false, 17, 0x0100, 0);
  machine().settle();
  ASSERT_TRUE(get->finished() && put->finished());
  EXPECT_EQ(get->status(), STATUS_SUCCESS);
  EXPECT_EQ(get->urb()->UrbControlVendorClassRequest.TransferBufferLength, 8u);  // wLength was 8
  EXPECT_EQ(get->buffer[7], 8);
  EXPECT_EQ(put->status(), STATUS_SUCCESS);
  auto log = machine().control_log(0);
  ASSERT_EQ(log.size(), 2u);
  // 0xC0 is device-to-host (0x80) plus vendor (0x40) with the device as recipient (0). The 0x42
  // checked further down is host-to-device, vendor, with an endpoint as recipient (2).
  EXPECT_EQ(log[0].setup.bmRequestType, 0xC0);
  EXPECT_EQ(log[0].setup.bRequest, 10);
  EXPECT_EQ(log[0].setup.wValue, 1);
  EXPECT_EQ(log[0].setup.wLength, 8);
  EXPECT_EQ(log[0].data.size(), 8u);
  EXPECT_EQ(log[1].setup.bmRequestType, 0x42);
  EXPECT_EQ(log[1].setup.wValue, 0x0100);
  EXPECT_EQ(log[1].setup.wLength, 0);
  // Completions come on the host-controller thread at DISPATCH_LEVEL.
  EXPECT_EQ(get->irql, DISPATCH_LEVEL);
  // Done must have run on another thread, so whatever it shares with the test needs the event as
  // its barrier.
  EXPECT_NE(get->thread, std::this_thread::get_id());
}

// The stall comes back without a frame passing, while the delayed answer needs exactly five: it is
// still out after four steps and back after the fifth.
TEST_F(Usb, StalledAndDelayedAnswers) {
  sim::ControlAnswer stall;
  stall.status = sim::kUsbdStallPid;
  fn_.reply(3, {stall, {}});
  sim::ControlAnswer late;
  late.delay_frames = 5;
  fn_.reply(12, {late, {0xAA, 0xBB, 0xCC, 0xDD}});
  Async* stalled = vendor(URB_FUNCTION_VENDOR_DEVICE, true, 3, 0, 64);
  Async* delayed = vendor(URB_FUNCTION_VENDOR_DEVICE, true, 12, 0, 4);
  machine().settle();
  EXPECT_EQ(stalled->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stalled->urb()->UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_FALSE(delayed->finished());
  machine().step(4);
  EXPECT_FALSE(delayed->finished());
  machine().step(1);
  ASSERT_TRUE(delayed->finished());
  EXPECT_EQ(delayed->status(), STATUS_SUCCESS);
  EXPECT_EQ(delayed->buffer[3], 0xDD);
}

TEST_F(Usb, UnansweredRequestWaitsOutItsTimeOutAndIsCancelled) {
  sim::ControlAnswer never;
  never.never = true;
  fn_.reply(33, {never, {}});
  machine().set_clock_mode(sim::ClockMode::kFast);
  Async* a = vendor(URB_FUNCTION_VENDOR_DEVICE, false, 33, 0, 0);
  LARGE_INTEGER t;
  // A negative due time is relative, in units of 100 ns.
  t.QuadPart = -500000;  // 50 ms
  uint64_t before = machine().frame();
  EXPECT_EQ(KeWaitForSingleObject(&a->done, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
  // A full-speed frame lasts 1 ms, so the wait must have seen at least 50 of them go by.
  EXPECT_GE(machine().frame(), before + 50);
  // The timeout ended only the wait, not the request. The IRP has to be cancelled and then waited
  // for again before its status may be read.
  EXPECT_TRUE(IoCancelIrp(a->irp));
  EXPECT_EQ(KeWaitForSingleObject(&a->done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(a->status(), STATUS_CANCELLED);
  EXPECT_EQ(a->urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
}

// Every kind of control URB, and every way one can end without its full answer: the length it
// reports is what it really moved, never the length it asked for.
TEST_F(Usb, AControlTransferThatEndsWithoutItsAnswerReportsNoBytes) {
  enum class End { kCancelled, kStalled, kUnplugged, kShortAnswer };
  struct Case {
    const char* name;
    USHORT function;  // URB_FUNCTION_CONTROL_TRANSFER or a vendor/class function
    bool in;
    End end;
    // The transfer length the URB must report at the end, out of the 16 bytes requested.
    ULONG expected;
  };
  const Case cases[] = {
      {"control in, cancelled", URB_FUNCTION_CONTROL_TRANSFER, true, End::kCancelled, 0},
      {"control out, cancelled", URB_FUNCTION_CONTROL_TRANSFER, false, End::kCancelled, 0},
      {"control in, stalled", URB_FUNCTION_CONTROL_TRANSFER, true, End::kStalled, 0},
      {"control out, device gone", URB_FUNCTION_CONTROL_TRANSFER, false, End::kUnplugged, 0},
      {"vendor device in, cancelled", URB_FUNCTION_VENDOR_DEVICE, true, End::kCancelled, 0},
      {"vendor endpoint out, cancelled", URB_FUNCTION_VENDOR_ENDPOINT, false, End::kCancelled, 0},
      {"vendor interface in, stalled", URB_FUNCTION_VENDOR_INTERFACE, true, End::kStalled, 0},
      {"vendor other out, stalled", URB_FUNCTION_VENDOR_OTHER, false, End::kStalled, 0},
      {"class interface in, device gone", URB_FUNCTION_CLASS_INTERFACE, true, End::kUnplugged, 0},
      {"class endpoint out, device gone", URB_FUNCTION_CLASS_ENDPOINT, false, End::kUnplugged, 0},
      {"vendor device in, 3 of 16 answered", URB_FUNCTION_VENDOR_DEVICE, true, End::kShortAnswer, 3},
      {"control in, 3 of 16 answered", URB_FUNCTION_CONTROL_TRANSFER, true, End::kShortAnswer, 3},
  };
  constexpr UCHAR kRequest = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ControlAnswer answer;
    // Cancelling and unplugging both need a transfer that is still open, so the function is told
    // not to answer.
    if (c.end == End::kCancelled || c.end == End::kUnplugged) answer.never = true;
    if (c.end == End::kStalled) answer.status = sim::kUsbdStallPid;
    // Every case replaces the reply of the one before. The three data bytes are there even when
    // the answer is a stall, which must still report 0.
    fn_.reply(kRequest, {answer, {1, 2, 3}});
    Async* a;
    if (c.function == URB_FUNCTION_CONTROL_TRANSFER) {
      a = send(sizeof(struct _URB_CONTROL_TRANSFER), [&](Async* x) {
        x->buffer.assign(16, 0x5A);
        auto& u = x->urb()->UrbControlTransfer;
        u.Hdr.Length = sizeof(struct _URB_CONTROL_TRANSFER);
        u.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
        // With the default pipe flag the URB needs no pipe handle.
        u.TransferFlags = (c.in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER;
        u.TransferBufferLength = 16;
        u.TransferBuffer = x->buffer.data();
        // The setup packet is spelled out by hand: request type 0xC0 for in or 0x40 for out, the
        // request, value 0, index 0, and length 16 with the low byte first.
        const UCHAR setup[8] = {UCHAR((c.in ? 0x80 : 0) | 0x40), kRequest, 0, 0, 0, 0, 16, 0};
        memcpy(u.SetupPacket, setup, 8);
      });
    } else {
      a = vendor(c.function, c.in, kRequest, 0, 16);
    }
    machine().settle();
    if (c.end == End::kCancelled) {
      // Shows that the request really was open, so the cancel below is what ends it.
      EXPECT_FALSE(a->finished());
      EXPECT_TRUE(IoCancelIrp(a->irp));
    }
    if (c.end == End::kUnplugged) machine().unplug(0);
    machine().settle();
    ASSERT_TRUE(a->finished());
    // The two URB kinds are different structures, so the length is read through the member that
    // was filled in.
    const ULONG got = c.function == URB_FUNCTION_CONTROL_TRANSFER
                          ? a->urb()->UrbControlTransfer.TransferBufferLength
                          : a->urb()->UrbControlVendorClassRequest.TransferBufferLength;
    EXPECT_EQ(got, c.expected);
    // A short answer counts as success because both URB kinds set USBD_SHORT_TRANSFER_OK. The
    // other endings must fail.
    EXPECT_EQ(NT_SUCCESS(a->status()), c.end == End::kShortAnswer) << std::hex << a->status();
    if (c.end == End::kUnplugged) {
      // Unplugging took the PDO away, so the next case needs the box plugged in again and a fresh
      // pointer.
      ASSERT_EQ(machine().plug(0, &fn_), STATUS_NOT_FOUND);
      pdo_ = machine().pdo(0);
    }
  }
}

// Three transfers of 10 packets on one pipe take frames 1 to 10, 11 to 20 and 21 to 30. The first
// is therefore unfinished after 9 steps and done after the tenth, and 20 more finish the others.
TEST_F(Usb, IsochronousTransfersRunOnePacketPerFrameInOrder) {
  configure();
  Async* a = iso(in_, true);
  Async* b = iso(in_, true);
  Async* c = iso(in_, true);
  machine().settle();
  EXPECT_EQ(machine().transfers_in_flight(0), 3u);
  machine().step(9);
  EXPECT_FALSE(a->finished());
  machine().step(1);
  EXPECT_TRUE(a->finished());
  EXPECT_FALSE(b->finished());
  machine().step(20);
  ASSERT_TRUE(b->finished() && c->finished());
  EXPECT_LT(a->order, b->order);
  EXPECT_LT(b->order, c->order);
  EXPECT_EQ(a->urb()->UrbIsochronousTransfer.StartFrame, 1u);
  EXPECT_EQ(b->urb()->UrbIsochronousTransfer.StartFrame, 11u);  // right after the one before
  EXPECT_EQ(c->urb()->UrbIsochronousTransfer.StartFrame, 21u);
  auto& x = a->urb()->UrbIsochronousTransfer;
  EXPECT_EQ(a->status(), STATUS_SUCCESS);
  EXPECT_EQ(x.TransferBufferLength, 160u);
  EXPECT_EQ(x.ErrorCount, 0u);
  for (ULONG k = 0; k < 10; k++) {
    EXPECT_EQ(x.IsoPacket[k].Length, 16u);
    EXPECT_EQ(x.IsoPacket[k].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(a->buffer[16 * k], uint8_t((k + 1) * 16));  // the fake's pattern for frame k + 1
  }
}

TEST_F(Usb, PacketErrorsAreReportedPerPacket) {
  configure();
  // The transfer starts in frame 1, so frame 3 carries the packet with index 2. Losing its 16
  // bytes leaves 144 of 160, and the transfer as a whole still succeeds.
  fn_.fail_in_frame(3, sim::kUsbdCrc);
  Async* some = iso(in_, true);
  // The second transfer follows the first on the same pipe and gets frames 11 to 20. With all ten
  // packets failing, the URB itself fails.
  for (uint64_t f = 11; f <= 20; f++) fn_.fail_in_frame(f, sim::kUsbdCrc);
  Async* all = iso(in_, true);
  machine().step(20);
  auto& x = some->urb()->UrbIsochronousTransfer;
  EXPECT_EQ(some->status(), STATUS_SUCCESS);
  EXPECT_EQ(x.ErrorCount, 1u);
  EXPECT_EQ(x.IsoPacket[2].Status, USBD_STATUS(sim::kUsbdCrc));
  EXPECT_EQ(x.IsoPacket[2].Length, 0u);
  EXPECT_EQ(x.TransferBufferLength, 144u);
  EXPECT_EQ(all->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(all->urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
}

TEST_F(Usb, IsochronousOutCarriesTheBytesFrameByFrame) {
  configure();
  Async* a = iso(out_, false);
  machine().step(10);
  ASSERT_TRUE(a->finished());
  EXPECT_EQ(a->status(), STATUS_SUCCESS);
  auto packets = fn_.packets();
  ASSERT_EQ(packets.size(), 10u);
  for (size_t k = 0; k < 10; k++) {
    EXPECT_EQ(packets[k].endpoint, 0x01);
    EXPECT_EQ(packets[k].frame, k + 1);
    ASSERT_EQ(packets[k].data.size(), 16u);
    // Packet k starts at byte 16 * k of the buffer, and the cast wraps: packet 9 starts with 0xA0
    // + 144 = 304, which is 0x30.
    EXPECT_EQ(packets[k].data[0], uint8_t(0xA0 + 16 * k));
  }
}

TEST_F(Usb, PipeResetPortResetAndAbort) {
  configure();
  URB urb;
  memset(&urb, 0, sizeof urb);
  urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.UrbPipeRequest.PipeHandle = in_;
  ASSERT_EQ(submit_urb(pdo_, &urb), STATUS_SUCCESS);
  ASSERT_EQ(fn_.pipe_resets().size(), 1u);
  // The URB named a pipe handle, and the function must see the endpoint address behind it.
  EXPECT_EQ(fn_.pipe_resets()[0], 0x82);

  // An interrupt transfer waits for data that never comes until its pipe is aborted.
  Async* waiting = send(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), [&](Async* a) {
    a->buffer.assign(8, 0);
    UsbBuildInterruptOrBulkTransferRequest(a->urb(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), int_,
                                           a->buffer.data(), nullptr, 8, USBD_TRANSFER_DIRECTION_IN, nullptr);
  });
  machine().step(5);
  EXPECT_FALSE(waiting->finished());
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  urb.UrbPipeRequest.PipeHandle = int_;
  ASSERT_EQ(submit_urb(pdo_, &urb), STATUS_SUCCESS);
  // There is no settle in between: by the time the abort URB is back, the transfer it aborted must
  // be back as well.
  ASSERT_TRUE(waiting->finished());
  EXPECT_EQ(waiting->status(), STATUS_CANCELLED);

  Async* queued = iso(in_, true);
  machine().settle();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP reset =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, pdo_, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  IoCallDriver(pdo_, reset);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(fn_.port_resets(), 1);
  EXPECT_EQ(machine().port_resets(0), 1u);
  EXPECT_EQ(fn_.configuration(), 1);  // restored after the reset
  // The reset brings the configuration back but not the transfers, which end as cancelled.
  EXPECT_EQ(queued->status(), STATUS_CANCELLED);

  ULONG status = 0;
  // A notification event stays signalled after the first wait. Without this the next wait would
  // return at once, possibly before status is written.
  KeClearEvent(&done);
  PIRP query = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, pdo_, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
  // The port status is written through this pointer, not returned in an output buffer.
  IoGetNextIrpStackLocation(query)->Parameters.Others.Argument1 = &status;
  IoCallDriver(pdo_, query);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(status, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
}

// Both transfers have moved 3 of their 10 packets when the reset comes, because each pipe has its
// own schedule starting in frame 1.
TEST_F(Usb, PipeHandlesOutliveAPortReset) {
  configure();
  Async* in_flight = iso(in_, true);
  Async* queued = iso(out_, false);
  machine().step(3);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP reset =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, pdo_, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  IoCallDriver(pdo_, reset);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(in_flight->status(), STATUS_CANCELLED);
  EXPECT_EQ(queued->status(), STATUS_CANCELLED);

  // The handles from before the reset still name their pipes, and the schedule starts afresh
  // from the next frame rather than after the cancelled transfers' frames.
  uint64_t now = machine().frame();
  Async* in = iso(in_, true);
  Async* out = iso(out_, false);
  machine().step(10);
  ASSERT_TRUE(in->finished() && out->finished());
  for (Async* a : {in, out}) {
    EXPECT_EQ(a->status(), STATUS_SUCCESS);
    EXPECT_EQ(a->urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // Continuing the old schedule would give a later frame: the cancelled transfers had reserved
    // frames up to 10, and only 3 had been stepped before the reset.
    EXPECT_EQ(a->urb()->UrbIsochronousTransfer.StartFrame, ULONG(now + 1));
    EXPECT_EQ(a->urb()->UrbIsochronousTransfer.TransferBufferLength, 160u);
  }
}

// The device goes away in frame 4, while the function is being called. Transfer a has then moved
// packets 0 to 2 and b, due from frame 11, none, yet both must come back with the same error.
TEST_F(Usb, UnplugFromInsideTheFunctionEndsTransfersInFlight) {
  configure();
  fn_.unplug_in_frame(4);
  Async* a = iso(in_, true);
  Async* b = iso(in_, true);
  machine().step(4);
  // Stepping reaches the unplug, and settling lets the completions and the removal of the PDO
  // finish before they are checked.
  machine().settle();
  ASSERT_TRUE(a->finished() && b->finished());
  EXPECT_EQ(a->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(a->urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(a->urb()->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_SUCCESS);  // frames 1 to 3 moved
  EXPECT_EQ(a->urb()->UrbIsochronousTransfer.IsoPacket[5].Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(b->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(fn_.is_attached());
  EXPECT_EQ(machine().device_state(0), sim::DeviceState::kEmpty);
  EXPECT_EQ(machine().pdo(0), nullptr);
}

// Keeps the IRP from being finished by the I/O manager, so the test can read its status and free
// it.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Usb, BusInterfaceTellsTheSpeedAndTheFrame) {
  machine().step(7);
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // No extra stack location is needed here, since the test sets up only the PDO's own.
  PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
  // PnP requests must start out with this status. A bus that does not know the interface leaves it
  // unchanged, and the check after the wait would then fail.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_PNP;
  sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
  sl->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  // Size and version tell the bus which layout of the structure it may fill in.
  sl->Parameters.QueryInterface.Size = sizeof bus;
  sl->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  sl->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
  IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
  IoCallDriver(pdo_, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
  IoFreeIrp(irp);
  // The structure started zeroed, so a non-null pointer shows that the bus filled it. ASSERT stops
  // the test before a null call.
  ASSERT_NE(bus.IsDeviceHighSpeed, nullptr);
  EXPECT_FALSE(bus.IsDeviceHighSpeed(bus.BusContext));
  ULONG frame = 0;
  EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
  // The frame number matches the seven steps at the top, so the clock of a new machine starts at
  // 0.
  EXPECT_EQ(frame, 7u);
}

}  // namespace

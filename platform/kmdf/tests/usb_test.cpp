// The USB targets with the virtual box: descriptors, control transfers and their time-out, an
// isochronous transfer sent with a completion routine, refused and held sends, cancellation,
// pipe and port reset, and the connection check.
#include "fx_fixture.h"

namespace fxtest {
namespace {

constexpr UCHAR kBoardCode = 22;  // vendor IN request: one byte

class Usb : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    plug();
  }

  // One record transfer on pipe 1 (endpoint 0x82): 10 packets of 16 bytes.
  struct Transfer {
    WDFREQUEST request = nullptr;
    WDFMEMORY urb_memory = nullptr;
    PURB urb = nullptr;
    UCHAR data[160] = {};
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd_status = 0;
    int completions = 0;
  };

  static VOID on_complete(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
    Transfer* t = static_cast<Transfer*>(context);
    t->status = params->IoStatus.Status;
    t->usbd_status = params->Type == WdfRequestTypeUsb ? params->Parameters.Usb.Completion->UsbdStatus : 0;
    t->completions++;
    KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
  }

  void make(Transfer* t, bool format = true) {
    KeInitializeEvent(&t->done, NotificationEvent, FALSE);
    WDFUSBPIPE p = pipe(1);
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(p), &t->request), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = t->request;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&a, NonPagedPool, sim::pool_tag("Turb"), GET_ISO_URB_SIZE(10), &t->urb_memory, &buffer),
              STATUS_SUCCESS);
    t->urb = static_cast<PURB>(buffer);
    memset(t->urb, 0, GET_ISO_URB_SIZE(10));
    auto& iso = t->urb->UrbIsochronousTransfer;
    iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(10));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(p);
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBufferLength = sizeof t->data;
    iso.TransferBuffer = t->data;
    iso.NumberOfPackets = 10;
    for (ULONG k = 0; k < 10; k++) iso.IsoPacket[k].Offset = 16 * k;
    if (format) {
      ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(p, t->request, t->urb_memory, nullptr), STATUS_SUCCESS);
    }
    WdfRequestSetCompletionRoutine(t->request, on_complete, t);
  }

  void wait(Transfer* t) { KeWaitForSingleObject(&t->done, Executive, KernelMode, FALSE, nullptr); }

  NTSTATUS board_code(UCHAR* code, ULONG* bytes, LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(50)) {
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, kBoardCode, 0, 0);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, timeout);
    WDF_MEMORY_DESCRIPTOR d;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, code, 1);
    return WdfUsbTargetDeviceSendControlTransferSynchronously(context()->usb, WDF_NO_HANDLE, &options, &setup, &d,
                                                              bytes);
  }
};

TEST_F(Usb, TheDescriptorsComeWholeOrAsASizeQuery) {
  WDFUSBDEVICE usb = context()->usb;
  USB_DEVICE_DESCRIPTOR dd;
  WdfUsbTargetDeviceGetDeviceDescriptor(usb, &dd);
  EXPECT_EQ(dd.idVendor, box::kVendorId);
  USHORT size = 0;
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, box::kConfigurationTotalLength);
  UCHAR part[9] = {};
  size = sizeof part;
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, part, &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, box::kConfigurationTotalLength);
  EXPECT_EQ(part[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
  std::vector<UCHAR> all(64);
  size = USHORT(all.size());
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb, all.data(), &size), STATUS_SUCCESS);
  EXPECT_EQ(size, box::kConfigurationTotalLength);
  EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(usb), 1);

  WDF_USB_PIPE_INFORMATION info;
  WDF_USB_PIPE_INFORMATION_INIT(&info);
  WdfUsbTargetPipeGetInformation(pipe(1), &info);
  EXPECT_EQ(info.EndpointAddress, 0x82);
  EXPECT_EQ(info.PipeType, WdfUsbPipeTypeIsochronous);
  EXPECT_EQ(info.MaximumPacketSize, 16u);
  EXPECT_EQ(pipe(3), nullptr);

  WDF_USB_DEVICE_INFORMATION di;
  WDF_USB_DEVICE_INFORMATION_INIT(&di);
  di.Size = 4;
  EXPECT_EQ(WdfUsbTargetDeviceRetrieveInformation(usb, &di), STATUS_INFO_LENGTH_MISMATCH);
}

TEST_F(Usb, AVendorControlTransferSetsWLengthToItsDataAndCountsTheBytes) {
  box_.set_board_code(0x42);
  UCHAR code = 0;
  ULONG bytes = 99;
  EXPECT_EQ(board_code(&code, &bytes), STATUS_SUCCESS);
  EXPECT_EQ(code, 0x42);
  EXPECT_EQ(bytes, 1u);
  std::vector<box::SetupRecord> log = box_.setup_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().setup.bmRequestType, 0xC0);
  EXPECT_EQ(log.back().setup.bRequest, kBoardCode);
  EXPECT_EQ(log.back().setup.wLength, 1);
}

TEST_F(Usb, AnUnansweredControlTransferTimesOutWithIoTimeout) {
  box::ControlFault never;
  never.kind = box::ControlFault::Kind::kNever;
  never.request = kBoardCode;
  box_.add_control_fault(never);
  UCHAR code = 0;
  ULONG bytes = 99;
  uint64_t before = machine().frame();
  EXPECT_EQ(board_code(&code, &bytes), STATUS_IO_TIMEOUT);
  EXPECT_EQ(bytes, 0u);
  EXPECT_GE(machine().frame() - before, 50u);
  EXPECT_EQ(machine().transfers_in_flight(0), 0u);
}

TEST_F(Usb, AStalledControlTransferFailsWithNoBytes) {
  box::ControlFault stall;
  stall.kind = box::ControlFault::Kind::kStall;
  stall.request = kBoardCode;
  box_.add_control_fault(stall);
  UCHAR code = 0;
  ULONG bytes = 99;
  EXPECT_FALSE(NT_SUCCESS(board_code(&code, &bytes)));
  EXPECT_EQ(bytes, 0u);
}

TEST_F(Usb, AnIsochronousTransferCompletesThroughItsRoutineWithTheBoxsBytes) {
  std::vector<UCHAR> line0(80, 0x11), line1(80, 0x22);
  box_.set_alaw(0, line0);
  box_.set_alaw(1, line1);
  Transfer t;
  make(&t);
  ASSERT_TRUE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
  wait(&t);
  EXPECT_EQ(t.completions, 1);
  EXPECT_EQ(t.status, STATUS_SUCCESS);
  EXPECT_EQ(t.usbd_status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(WdfRequestGetStatus(t.request), STATUS_SUCCESS);
  for (ULONG k = 0; k < 10; k++) EXPECT_EQ(t.urb->UrbIsochronousTransfer.IsoPacket[k].Length, 16u);
  EXPECT_EQ(t.data[0], 0x11);
  EXPECT_EQ(t.data[1], 0x22);
  EXPECT_EQ(t.data[159], 0x22);
  WdfObjectDelete(t.request);
}

TEST_F(Usb, ARefusedSendStaysWithTheDriverAndRunsNoRoutine) {
  Transfer t;
  make(&t, false);  // not formatted: the framework will not send it
  EXPECT_FALSE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
  EXPECT_FALSE(NT_SUCCESS(WdfRequestGetStatus(t.request)));
  EXPECT_EQ(t.completions, 0);
  WdfObjectDelete(t.request);
}

TEST_F(Usb, AScriptedRefusalKeepsItsStatusForTheDriver) {
  Transfer t;
  make(&t);
  sim::kmdf::fail_call(sim::kmdf::Call::kRequestSend, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
  EXPECT_EQ(WdfRequestGetStatus(t.request), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(machine().transfers_in_flight(0), 0u);
  EXPECT_EQ(t.completions, 0);
  // The driver still owns it: it can format and send it again.
  ASSERT_TRUE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
  wait(&t);
  EXPECT_EQ(t.completions, 1);
  EXPECT_EQ(t.status, STATUS_SUCCESS);
  WdfObjectDelete(t.request);
}

// Completion is for the requests the framework delivers. A request the driver made, whether its
// send was refused or it came back from the box, is deleted or reused, never completed: each
// completion call on it is reported, runs no routine and leaves the request to the driver.
TEST_F(Usb, CompletingARequestTheDriverMadeIsAFault) {
  struct Call {
    const char* api;
    void (*complete)(WDFREQUEST);
  } calls[] = {
      {"WdfRequestComplete", [](WDFREQUEST r) { WdfRequestComplete(r, STATUS_UNSUCCESSFUL); }},
      {"WdfRequestCompleteWithInformation",
       [](WDFREQUEST r) { WdfRequestCompleteWithInformation(r, STATUS_UNSUCCESSFUL, 0); }},
      {"WdfRequestCompleteWithPriorityBoost",
       [](WDFREQUEST r) { WdfRequestCompleteWithPriorityBoost(r, STATUS_UNSUCCESSFUL, IO_NO_INCREMENT); }},
  };
  for (const Call& call : calls) {
    for (bool sent : {false, true}) {
      SCOPED_TRACE(std::string(call.api) + (sent ? " after its completion" : " after a refused send"));
      Transfer t;
      make(&t);
      if (sent) {
        ASSERT_TRUE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
        wait(&t);
      } else {
        sim::kmdf::fail_call(sim::kmdf::Call::kRequestSend, STATUS_INVALID_DEVICE_STATE);
        ASSERT_FALSE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
      }
      const int completions = t.completions;
      std::vector<std::string> faults = faults_of([&] { call.complete(t.request); });
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].rfind(std::string(call.api) + ": a request the driver made", 0), 0u) << faults[0];
      EXPECT_EQ(t.completions, completions);
      EXPECT_EQ(WdfRequestGetStatus(t.request), sent ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE);
      WdfObjectDelete(t.request);
    }
  }
}

TEST_F(Usb, AStoppedTargetHoldsASendUntilItStarts) {
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipe(1));
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStopped);
  Transfer t;
  make(&t);
  ASSERT_TRUE(WdfRequestSend(t.request, target, WDF_NO_SEND_OPTIONS));
  machine().settle();
  EXPECT_EQ(machine().transfers_in_flight(0), 0u);
  EXPECT_EQ(t.completions, 0);
  EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  wait(&t);
  EXPECT_EQ(t.status, STATUS_SUCCESS);
  WdfObjectDelete(t.request);
}

TEST_F(Usb, CancellingAHeldSendCompletesItAsCancelled) {
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipe(1));
  WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
  Transfer t;
  make(&t);
  ASSERT_TRUE(WdfRequestSend(t.request, target, WDF_NO_SEND_OPTIONS));
  EXPECT_TRUE(WdfRequestCancelSentRequest(t.request));
  EXPECT_EQ(t.completions, 1);
  EXPECT_EQ(t.status, STATUS_CANCELLED);
  EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  WdfObjectDelete(t.request);
}

class UsbStepped : public Usb {
 protected:
  void SetUp() override {
    Usb::SetUp();
    machine().set_clock_mode(sim::ClockMode::kStepped);
  }
  void TearDown() override {
    machine().set_clock_mode(sim::ClockMode::kFast);
    Usb::TearDown();
  }
};

TEST_F(UsbStepped, ASentRequestIsCancelledAndComesBackThroughItsRoutine) {
  Transfer t;
  make(&t);
  ASSERT_TRUE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
  machine().settle();
  EXPECT_EQ(machine().transfers_in_flight(0), 1u);
  EXPECT_TRUE(WdfRequestCancelSentRequest(t.request));
  wait(&t);
  EXPECT_EQ(t.status, STATUS_CANCELLED);
  EXPECT_FALSE(WdfRequestCancelSentRequest(t.request));  // back already
  WdfObjectDelete(t.request);
}

TEST_F(UsbStepped, StoppingATargetCancelsWhatWasSentAndWaitsForItsRoutines) {
  Transfer a, b;
  make(&a);
  make(&b);
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipe(1));
  ASSERT_TRUE(WdfRequestSend(a.request, target, WDF_NO_SEND_OPTIONS));
  ASSERT_TRUE(WdfRequestSend(b.request, target, WDF_NO_SEND_OPTIONS));
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  EXPECT_EQ(a.completions, 1);  // both routines ran before the stop returned
  EXPECT_EQ(b.completions, 1);
  EXPECT_EQ(a.status, STATUS_CANCELLED);
  EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  WdfObjectDelete(a.request);
  WdfObjectDelete(b.request);
}

TEST_F(Usb, PipeAndPortResetReachTheBoxAndTheBoxIsConnected) {
  uint32_t pipe_resets = box_.state().pipe_resets;
  EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipe(1), WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS), STATUS_SUCCESS);
  EXPECT_EQ(box_.state().pipe_resets, pipe_resets + 1);
  EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(context()->usb), STATUS_SUCCESS);
  EXPECT_EQ(WdfUsbTargetDeviceResetPortSynchronously(context()->usb), STATUS_SUCCESS);
  EXPECT_EQ(machine().port_resets(0), 1u);
}

TEST_F(Usb, AnUnpluggedBoxIsNotConnected) {
  HANDLE h = open();  // keeps the device objects after the surprise removal
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WDFUSBDEVICE usb = context()->usb;
  machine().unplug(0);
  EXPECT_EQ(WdfUsbTargetDeviceIsConnectedSynchronous(usb), STATUS_DEVICE_DOES_NOT_EXIST);
  Transfer t;
  make(&t);
  ASSERT_TRUE(WdfRequestSend(t.request, WdfUsbTargetPipeGetIoTarget(pipe(1)), WDF_NO_SEND_OPTIONS));
  wait(&t);
  EXPECT_TRUE(t.status == STATUS_DEVICE_NOT_CONNECTED || t.status == STATUS_DEVICE_REMOVED) << std::hex << t.status;
  WdfObjectDelete(t.request);
}

}  // namespace
}  // namespace fxtest

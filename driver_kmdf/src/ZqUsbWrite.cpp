// The play path: four isochronous OUT transfers in flight on pipe 0 of interface 0, each filled
// pair by pair from the two play FIFOs (A-law silence where a channel has nothing), and write
// requests that put one channel's samples into its FIFO, all of them or none.
#include "ZqUsbIso.h"
#include "ZqUsbStreams.h"

#define ZQUSB_ALAW_SILENCE 0xD5
#define ZQUSB_FRAMES_PER_TRANSFER (ZQUSB_TRANSFER_BYTES / 2)  // 80 pairs of channel bytes
#define ZQUSB_WRITE_TRACE_BYTES 8000                          // "Write data len" every 0.5 s of play
#define ZQUSB_RESEND_TRACE_EVERY 50

static EVT_WDF_REQUEST_COMPLETION_ROUTINE IsoWriteComplete_Z;
static VOID QueueIsocWrite_Z(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request);
static VOID ZqUsbIsoWriteDone(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request, NTSTATUS Status,
                              USBD_STATUS UsbdStatus);

LONG WriteDataTotal = 0;
LONG WriteResendCount = 0;

static const ZQUSB_SETUP_TEXTS InitIsoWriteTexts = {
    "WdfRequestCreate failed 0x%x\n",
    "Failed to alloc MemoryBuffer for suburb\n",
    "WdfCollectionAdd failed 0x%x\n",
};

static const char NoMorePendingText[] = "IsoWriteComplete_Z: no more pending sub requests.\n";

static NTSTATUS InitIsoWrite(PDEVICE_CONTEXT DeviceContext, WDFREQUEST UserRequest) {
  NTSTATUS status;
  ZQUSB_STREAM stream;
  WDFUSBPIPE pipe;
  WDF_USB_PIPE_INFORMATION pipeInfo;
  WDFREQUEST requests[ZQUSB_SUB_REQUESTS];
  ULONG created = 0;
  ULONG i;

  ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Enter InitIsoWrite\n"));
  ZqUsbPlayStream(DeviceContext, &stream);

  WDF_USB_PIPE_INFORMATION_INIT(&pipeInfo);
  pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->UsbInterface, ZQUSB_PLAY_PIPE, &pipeInfo);
  if (pipe == NULL) {
    ZqUsbSetFlag(DeviceContext->play_stop_requested, 0);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("PerformFullSpeedIsochTransfer -- ends\n"));
    return STATUS_INVALID_DEVICE_STATE;
  }

  status = ZqUsbStreamBegin(&stream);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("PerformFullSpeedIsochTransfer -- ends\n"));
    return status;
  }
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("PerformFullSpeedIsochTransfer::packetSize = %d\n", (int)pipeInfo.MaximumPacketSize));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("PerformFullSpeedIsochTransfer::stageSize = %d\n", ZQUSB_TRANSFER_BYTES));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("PerformFullSpeedIsochTransfer::numSubRequests = %d\n", ZQUSB_SUB_REQUESTS));

  for (i = 0; i < ZQUSB_SUB_REQUESTS; i++) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("nPackets = %d for Irp/URB pair %d\n", ZQUSB_PACKETS_PER_TRANSFER, (int)i));
    requests[i] = ZqUsbCreateSubRequest(&stream, pipe, UserRequest, &InitIsoWriteTexts);
    if (requests[i] == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    created++;
  }
  // All of them are in the bookkeeping before the first goes out: one that is refused and
  // released at once, or that comes back and is dropped, cannot leave the collection empty
  // and end the stream while the set-up still has others to send.
  for (i = 0; i < created; i++) {
    QueueIsocWrite_Z(DeviceContext, requests[i]);
  }

  if (!NT_SUCCESS(status)) {
    release_stream(&stream);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("PerformFullSpeedIsochTransfer -- ends\n"));
  }
  return status;
}

// What one channel's FIFO holds of a transfer's samples, at most ZQUSB_FRAMES_PER_TRANSFER.
static LONG ZqUsbTakePlaySamples(SampleFifo* Fifo, PUCHAR Samples) {
  LONG have = Fifo->NumberOfItemsAvailableForRead();
  if (have > ZQUSB_FRAMES_PER_TRANSFER) {
    have = ZQUSB_FRAMES_PER_TRANSFER;
  }
  if (have > 0) {
    have = Fifo->Read(Samples, have);
  }
  return have;
}

// Pair by pair: byte 0 of each frame is channel 0's next sample, byte 1 channel 1's. Each FIFO
// gives what it holds of the transfer's 80 samples at once, and silence after that.
static VOID ZqUsbFillPlayBuffer(PDEVICE_CONTEXT DeviceContext, PUCHAR Buffer) {
  UCHAR channel0[ZQUSB_FRAMES_PER_TRANSFER];
  UCHAR channel1[ZQUSB_FRAMES_PER_TRANSFER];
  LONG have0 = 0;
  LONG have1 = 0;
  LONG f;

  if (DeviceContext->m_pWriteFifo0->IsReady() && DeviceContext->m_pWriteFifo1->IsReady()) {
    have0 = ZqUsbTakePlaySamples(DeviceContext->m_pWriteFifo0, channel0);
    have1 = ZqUsbTakePlaySamples(DeviceContext->m_pWriteFifo1, channel1);
  }
  // Without both FIFOs the line gets silence rather than whatever the pool held.
  for (f = 0; f < ZQUSB_FRAMES_PER_TRANSFER; f++) {
    Buffer[2 * f] = f < have0 ? channel0[f] : ZQUSB_ALAW_SILENCE;
    Buffer[2 * f + 1] = f < have1 ? channel1[f] : ZQUSB_ALAW_SILENCE;
  }
}

// After this the request belongs to its completion routine, or has been released: the caller
// does not touch it.
static VOID QueueIsocWrite_Z(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request) {
  NTSTATUS status;
  ZQUSB_STREAM stream;
  PSUB_REQUEST_CONTEXT sub = GetSubRequestContext(Request);

  ZqUsbBuildTransferBlock(sub, USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP, ZQUSB_PACKET_SLOT_BYTES);
  ZqUsbFillPlayBuffer(DeviceContext, sub->SubBuffer);
  status = WdfUsbTargetPipeFormatRequestForUrb(sub->Pipe, Request, sub->UrbMemory, NULL);
  if (!NT_SUCCESS(status)) {
    // Not sent, so no completion will release it: it leaves the bookkeeping here.
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Failed to format requset for urb\n"));
    ZqUsbPlayStream(DeviceContext, &stream);
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    return;
  }
  WdfRequestSetCompletionRoutine(Request, IsoWriteComplete_Z, DeviceContext);
  if (!WdfRequestSend(Request, WdfUsbTargetPipeGetIoTarget(sub->Pipe), WDF_NO_SEND_OPTIONS)) {
    status = WdfRequestGetStatus(Request);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("QueueIsocWrite_Z: WdfRequestSend failed with status code 0x%X\n", status));
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Submission of Isoc Write URB FAILED (status=%X)\n", status));
    // A request the driver made is never completed, so no completion routine will see it:
    // it goes the routine's way from here, with the status the framework kept.
    ZqUsbIsoWriteDone(DeviceContext, Request, status, sub->SubUrb->UrbHeader.Status);
  }
}

static VOID IsoWriteComplete_Z(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                               WDFCONTEXT Context) {
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;

  UNREFERENCED_PARAMETER(Target);
  if (Params->Type == WdfRequestTypeUsb && Params->Parameters.Usb.Completion != NULL) {
    usbdStatus = Params->Parameters.Usb.Completion->UsbdStatus;
  }
  ZqUsbIsoWriteDone((PDEVICE_CONTEXT)Context, Request, Params->IoStatus.Status, usbdStatus);
}

// A sub-request back from the box, or refused by the framework: counted and out again with the
// next samples, or released.
static VOID ZqUsbIsoWriteDone(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request, NTSTATUS Status,
                              USBD_STATUS UsbdStatus) {
  PSUB_REQUEST_CONTEXT sub = GetSubRequestContext(Request);
  ZQUSB_STREAM stream;
  BOOLEAN removed;
  ULONG length;
  LONG total;
  LONG resends;

  ZqUsbPlayStream(DeviceContext, &stream);

  // 1. The box has gone, or the transfer was cancelled: the stream is over.
  removed = Status == STATUS_DEVICE_REMOVED || Status == STATUS_DEVICE_NOT_CONNECTED;
  if (removed || ZqUsbGetFlag(DeviceContext->device_moved) || Status == STATUS_CANCELLED) {
    if (removed) {
      ZqUsbSetFlag(DeviceContext->device_moved, 1);
    }
    // Only this stream's own flag: a later start's stays as it is.
    ZqUsbEndStreamIfCurrent(&stream, sub);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("IsoWriteComplete_Z: STATUS_DEVICE_NOT_CONNECTED, status = 0x%X\n", Status));
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    return;
  }

  // 2. A failed transfer is dropped; the others carry on.
  if (!NT_SUCCESS(Status) || !USBD_SUCCESS(UsbdStatus)) {
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("IsoWriteComplete_Z: read-write irp failed with status %X\n", Status));
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("IsoWriteComplete_Z: urb header status %X\n", UsbdStatus));
    return;
  }

  // 3. Counted, then again unless the stream is stopping or a later start has replaced it.
  // A box that plays for days takes the total past 2^31 bytes: it goes on round its 32 bits.
  length = sub->SubUrb->UrbIsochronousTransfer.TransferBufferLength;
  total = (LONG)((ULONG)InterlockedExchangeAdd(&WriteDataTotal, (LONG)length) + length);
  if (total % ZQUSB_WRITE_TRACE_BYTES == 0) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Write data len = %d\n", total));
  }
  if (!DeviceContext->m_pWriteFifo0->IsReady() || !DeviceContext->m_pWriteFifo1->IsReady() ||
      ZqUsbGetFlag(DeviceContext->play_stop_requested) || !ZqUsbSubRequestIsCurrent(&stream, sub)) {
    // 4. The last one in flight ends the stream (inside the release).
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    return;
  }
  resends = InterlockedIncrement(&WriteResendCount);
  if (resends % ZQUSB_RESEND_TRACE_EVERY == 0) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("request counts of send overed = %d\n", resends));
  }
  QueueIsocWrite_Z(DeviceContext, Request);
}

NTSTATUS ZqUsbStartPlayStream(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request) {
  DeviceContext->m_pWriteFifo0->Reset();
  DeviceContext->m_pWriteFifo1->Reset();
  // The set-up clears play_stop_requested; the control request succeeds whatever became of
  // the set-up, the traces tell.
  (VOID) InitIsoWrite(DeviceContext, Request);
  return STATUS_SUCCESS;
}

NTSTATUS ZqUsbStopPlayStream(PDEVICE_CONTEXT DeviceContext) {
  if (ZqUsbGetFlag(DeviceContext->playing)) {
    ZqUsbSetFlag(DeviceContext->play_stop_requested, 1);
    ZqUsbSetFlag(DeviceContext->playing, 0);
  }
  return STATUS_SUCCESS;
}

// Works out the status and the byte count first, and completes the write once, at the end.
VOID ZqUsb_EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  PDEVICE_CONTEXT pDevContext;
  PMDL mdl = NULL;
  PUCHAR data;
  SampleFifo* fifo;
  PCSTR noFifoText;
  PCSTR noRoomText;
  ULONG length;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entered ZqUsb_EvtIoWrite\n"));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));

  if (ZqUsbGetFlag(pDevContext->play_stop_requested)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Play voice is already stopped! \n"));
    goto Exit;
  }
  if (ZqUsbGetFlag(pDevContext->device_moved)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("The Device is moved! \n"));
    status = STATUS_UNSUCCESSFUL;
    information = 2;
    goto Exit;
  }
  // A channel byte alone (or nothing at all) carries no samples.
  if (Length <= 1) {
    goto Exit;
  }

  status = WdfRequestRetrieveInputWdmMdl(Request, &mdl);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfRequestRetrieveInputWdmMdl failed %x\n", status));
    goto Exit;
  }
  data = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (data == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto Exit;
  }
  length = (ULONG)Length;
  if (length > MmGetMdlByteCount(mdl)) {
    length = MmGetMdlByteCount(mdl);
  }
  if (length <= 1) {
    goto Exit;
  }

  switch (data[0]) {
  case 0:
    fifo = pDevContext->m_pWriteFifo0;
    noFifoText = "m_pWriteFifo0 == NULL\n";
    noRoomText = "m_pWriteFifo0 ItemsAvailableForWrite is little!\n";
    break;
  case 1:
    fifo = pDevContext->m_pWriteFifo1;
    noFifoText = "m_pWriteFifo1 == NULL\n";
    noRoomText = "m_pWriteFifo1 ItemsAvailableForWrite is little!\n";
    break;
  default:
    goto Exit;  // no such channel: nothing stored
  }

  if (!fifo->IsReady()) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("%s", noFifoText));
    status = STATUS_UNSUCCESSFUL;
    goto Exit;
  }
  // All or nothing: the stream only takes samples out meanwhile, so the room only grows.
  if ((ULONG)fifo->ItemsAvailableForWrite() < length - 1) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("%s", noRoomText));
    status = STATUS_UNSUCCESSFUL;
    goto Exit;
  }
  information = (ULONG_PTR)fifo->Write(data + 1, (LONG)(length - 1));

Exit:
  WdfRequestCompleteWithInformation(Request, status, information);
}

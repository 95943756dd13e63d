// The record path: four isochronous IN transfers in flight on pipe 1 of interface 0, every
// received packet appended to the record FIFO, and read requests that take out whatever the
// FIFO holds without ever waiting.
//
// Completion routines run on the host controller's side at up to dispatch level, beside the
// queue callbacks; they share the stream flags, the bookkeeping (under the stream lock) and the
// FIFO (under its own lock).
#include "ZqUsbIso.h"
#include "ZqUsbStreams.h"

static EVT_WDF_REQUEST_COMPLETION_ROUTINE IsoReadComplete_Z;
static VOID QueueIsocRead_Z(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request);
static VOID ZqUsbIsoReadDone(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request, NTSTATUS Status,
                             USBD_STATUS UsbdStatus);

static const ZQUSB_SETUP_TEXTS InitIsoReadTexts = {
    "InitIsoRead:WdfRequestCreate failed 0x%x\n",
    "InitIsoRead:Failed to alloc MemoryBuffer for suburb\n",
    "InitIsoRead:WdfCollectionAdd failed 0x%x\n",
};

static const char NoMorePendingText[] = "IsoReadComplete_Z: no more pending sub requests.\n";

static NTSTATUS InitIsoRead(PDEVICE_CONTEXT DeviceContext, WDFREQUEST UserRequest) {
  NTSTATUS status;
  ZQUSB_STREAM stream;
  WDFUSBPIPE pipe;
  WDF_USB_PIPE_INFORMATION pipeInfo;
  WDFREQUEST requests[ZQUSB_SUB_REQUESTS];
  ULONG created = 0;
  ULONG i;

  ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Enter InitIsoRead\n"));
  ZqUsbRecordStream(DeviceContext, &stream);

  WDF_USB_PIPE_INFORMATION_INIT(&pipeInfo);
  pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->UsbInterface, ZQUSB_RECORD_PIPE, &pipeInfo);
  if (pipe == NULL) {
    ZqUsbSetFlag(DeviceContext->record_stop_requested, 0);
    // A box without the record endpoint: there is nothing to stream from.
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("PerformReadIsochTransfer -- ends\n"));
    return STATUS_INVALID_DEVICE_STATE;
  }

  status = ZqUsbStreamBegin(&stream);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("PerformReadIsochTransfer -- ends\n"));
    return status;
  }
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("InitIsoRead:packetSize = %d\n", (int)pipeInfo.MaximumPacketSize));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("InitIsoRead:stageSize = %d\n", ZQUSB_TRANSFER_BYTES));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("InitIsoRead:numSubRequests = %d\n", ZQUSB_SUB_REQUESTS));

  for (i = 0; i < ZQUSB_SUB_REQUESTS; i++) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("InitIsoRead:nPackets = %d for Irp/URB pair %d\n", ZQUSB_PACKETS_PER_TRANSFER, (int)i));
    requests[i] = ZqUsbCreateSubRequest(&stream, pipe, UserRequest, &InitIsoReadTexts);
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
    QueueIsocRead_Z(DeviceContext, requests[i]);
  }

  if (!NT_SUCCESS(status)) {
    release_stream(&stream);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("PerformReadIsochTransfer -- ends\n"));
  }
  return status;
}

// After this the request belongs to its completion routine, or has been released: the caller
// does not touch it.
static VOID QueueIsocRead_Z(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request) {
  NTSTATUS status;
  ZQUSB_STREAM stream;
  PSUB_REQUEST_CONTEXT sub = GetSubRequestContext(Request);

  ZqUsbBuildTransferBlock(sub, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, 0);
  status = WdfUsbTargetPipeFormatRequestForUrb(sub->Pipe, Request, sub->UrbMemory, NULL);
  if (!NT_SUCCESS(status)) {
    // Not sent, so no completion will release it: it leaves the bookkeeping here.
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Failed to format requset for urb\n"));
    ZqUsbRecordStream(DeviceContext, &stream);
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    return;
  }
  WdfRequestSetCompletionRoutine(Request, IsoReadComplete_Z, DeviceContext);
  if (!WdfRequestSend(Request, WdfUsbTargetPipeGetIoTarget(sub->Pipe), WDF_NO_SEND_OPTIONS)) {
    status = WdfRequestGetStatus(Request);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("QueueIsocRead_Z: WdfRequestSend failed with status code 0x%X\n", status));
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Submission of Isoc Read URB FAILED (status=%X)\n", status));
    // A request the driver made is never completed, so no completion routine will see it:
    // it goes the routine's way from here, with the status the framework kept.
    ZqUsbIsoReadDone(DeviceContext, Request, status, sub->SubUrb->UrbHeader.Status);
  }
}

// Appends the packets that arrived; when the FIFO is nearly full the oldest bytes make room.
static VOID ZqUsbStoreRecordPackets(PDEVICE_CONTEXT DeviceContext, PSUB_REQUEST_CONTEXT Sub) {
  struct _URB_ISOCH_TRANSFER* iso = &Sub->SubUrb->UrbIsochronousTransfer;
  SampleFifo* fifo = DeviceContext->m_pReadFifo;
  PVOID dropped = WdfMemoryGetBuffer(DeviceContext->m_buffer_temp, NULL);
  ULONG k;
  ULONG offset;
  ULONG length;

  for (k = 0; k < ZQUSB_PACKETS_PER_TRANSFER; k++) {
    if (!USBD_SUCCESS(iso->IsoPacket[k].Status) || iso->IsoPacket[k].Length == 0) {
      continue;
    }
    // A packet never holds more than its slot of the transfer buffer.
    offset = k * ZQUSB_PACKET_SLOT_BYTES;
    length = iso->IsoPacket[k].Length;
    if (length > ZQUSB_PACKET_SLOT_BYTES) {
      length = ZQUSB_PACKET_SLOT_BYTES;
    }
    if (fifo->ItemsAvailableForWrite() < ZQUSB_PACKET_SLOT_BYTES) {
      fifo->Read(dropped, (LONG)length);
    }
    fifo->Write(Sub->SubBuffer + offset, (LONG)length);
  }
}

static VOID IsoReadComplete_Z(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                              WDFCONTEXT Context) {
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;

  UNREFERENCED_PARAMETER(Target);
  if (Params->Type == WdfRequestTypeUsb && Params->Parameters.Usb.Completion != NULL) {
    usbdStatus = Params->Parameters.Usb.Completion->UsbdStatus;
  }
  ZqUsbIsoReadDone((PDEVICE_CONTEXT)Context, Request, Params->IoStatus.Status, usbdStatus);
}

// A sub-request back from the box, or refused by the framework: into the FIFO and out again, or
// released.
static VOID ZqUsbIsoReadDone(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request, NTSTATUS Status,
                             USBD_STATUS UsbdStatus) {
  PSUB_REQUEST_CONTEXT sub = GetSubRequestContext(Request);
  ZQUSB_STREAM stream;
  BOOLEAN removed;

  ZqUsbRecordStream(DeviceContext, &stream);

  // 1. The box has gone, or the transfer was cancelled.
  removed = Status == STATUS_DEVICE_REMOVED || Status == STATUS_DEVICE_NOT_CONNECTED;
  if (removed) {
    ZqUsbSetFlag(DeviceContext->device_moved, 1);
  }
  if (removed || ZqUsbGetFlag(DeviceContext->device_moved) || Status == STATUS_CANCELLED) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("IsoReadComplete_Z: STATUS_DEVICE_NOT_CONNECTED, status=0x%X\n", Status));
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    return;
  }

  // 2. A failed transfer is dropped; the others carry on.
  if (!NT_SUCCESS(Status) || !USBD_SUCCESS(UsbdStatus)) {
    ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("IsoReadComplete_Z:read-write irp failed with status %X\n", Status));
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("IsoReadComplete_Z:urb header status %X\n", UsbdStatus));
    return;
  }

  // 3. The packets into the FIFO.
  if (DeviceContext->m_pReadFifo->IsReady()) {
    ZqUsbStoreRecordPackets(DeviceContext, sub);
  }

  // 4. Again, unless the stream is stopping or a later start has replaced it.
  if (DeviceContext->m_pReadFifo->IsReady() && !ZqUsbGetFlag(DeviceContext->record_stop_requested) &&
      ZqUsbSubRequestIsCurrent(&stream, sub)) {
    QueueIsocRead_Z(DeviceContext, Request);
    return;
  }
  // 5. The last one in flight ends the stream (inside the release).
  ZqUsbReleaseSubRequest(&stream, Request, NoMorePendingText);
}

NTSTATUS ZqUsbStartRecordStream(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request) {
  // The set-up clears record_stop_requested; the control request succeeds whatever became of
  // the set-up, the traces tell.
  (VOID) InitIsoRead(DeviceContext, Request);
  return STATUS_SUCCESS;
}

NTSTATUS ZqUsbStopRecordStream(PDEVICE_CONTEXT DeviceContext) {
  // The stop flag goes first, so that no completion sees the stream neither running nor
  // stopping; in-flight transfers finish and are not resent.
  if (ZqUsbGetFlag(DeviceContext->recording)) {
    ZqUsbSetFlag(DeviceContext->record_stop_requested, 1);
    ZqUsbSetFlag(DeviceContext->recording, 0);
  }
  return STATUS_SUCCESS;
}

// Works out the status and the byte count first, and completes the read once, at the end.
VOID ZqUsb_EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  PDEVICE_CONTEXT pDevContext;
  PMDL mdl = NULL;
  PVOID buffer;
  LONG available;
  ULONG count;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entered ZqUsb_EvtIoRead\n"));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));

  if (ZqUsbGetFlag(pDevContext->record_stop_requested)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Record is already stopped! \n"));
    goto Exit;
  }
  if (ZqUsbGetFlag(pDevContext->device_moved)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("The Device is moved! \n"));
    status = STATUS_UNSUCCESSFUL;
    information = 2;
    goto Exit;
  }
  if (Length == 0) {
    goto Exit;
  }

  // The read's buffer is its output.
  status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfRequestRetrieveInputWdmMdl failed %x\n", status));
    goto Exit;
  }
  buffer = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (buffer == NULL) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto Exit;
  }
  if (!pDevContext->m_pReadFifo->IsReady()) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("m_pReadFifo == NULL\n"));
    status = STATUS_UNSUCCESSFUL;
    goto Exit;
  }
  available = pDevContext->m_pReadFifo->NumberOfItemsAvailableForRead();
  if (available == 0) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("m_pReadFifo NumberOfItemsAvailableForRead() == 0\n"));
    goto Exit;
  }

  count = (ULONG)available;
  if (count > Length) {
    count = (ULONG)Length;
  }
  if (count > MmGetMdlByteCount(mdl)) {
    count = MmGetMdlByteCount(mdl);
  }
  information = (ULONG_PTR)pDevContext->m_pReadFifo->Read(buffer, (LONG)count);

Exit:
  WdfRequestCompleteWithInformation(Request, status, information);
}

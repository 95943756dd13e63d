// What the record and play streams share: their bookkeeping in the device context, creating,
// filling and releasing sub-requests, and the release after a failed set-up.
#include "ZqUsbIso.h"

VOID ZqUsbRecordStream(PDEVICE_CONTEXT DeviceContext, PZQUSB_STREAM Stream) {
  Stream->DeviceContext = DeviceContext;
  Stream->SubRequests = &DeviceContext->ReadSubRequestList;
  Stream->Collection = &DeviceContext->ReadRequestCollection;
  Stream->Lock = &DeviceContext->ReadCollectionLock;
  Stream->StopRequested = &DeviceContext->record_stop_requested;
  Stream->Running = &DeviceContext->recording;
}

VOID ZqUsbPlayStream(PDEVICE_CONTEXT DeviceContext, PZQUSB_STREAM Stream) {
  Stream->DeviceContext = DeviceContext;
  Stream->SubRequests = &DeviceContext->WriteSubRequestList;
  Stream->Collection = &DeviceContext->WriteRequestCollection;
  Stream->Lock = &DeviceContext->WriteCollectionLock;
  Stream->StopRequested = &DeviceContext->play_stop_requested;
  Stream->Running = &DeviceContext->playing;
}

// A start replaces the stream's collection under the lock of the one it replaces, while
// sub-requests of still older starts, under locks of their own, compare theirs with it: the
// handle is always read and written whole.
static WDFCOLLECTION ZqUsbCurrentCollection(PZQUSB_STREAM Stream) {
  return (WDFCOLLECTION)InterlockedCompareExchangePointer((PVOID volatile*)Stream->Collection, NULL, NULL);
}

static VOID ZqUsbSetCurrentCollection(PZQUSB_STREAM Stream, WDFCOLLECTION Collection) {
  InterlockedExchangePointer((PVOID volatile*)Stream->Collection, Collection);
}

NTSTATUS ZqUsbStreamBegin(PZQUSB_STREAM Stream) {
  NTSTATUS status;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDFCOLLECTION collection = NULL;
  WDFSPINLOCK lock = NULL;
  WDFCOLLECTION previous;
  WDFSPINLOCK previousLock;
  ULONG previousInFlight = 0;
  PDEVICE_CONTEXT pDevContext = Stream->DeviceContext;

  pDevContext->Device = (WDFDEVICE)WdfObjectContextGetObject(pDevContext);
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = pDevContext->Device;
  status = WdfCollectionCreate(&attributes, &collection);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfCollectionCreate failed with status 0x%x\n", status));
    ZqUsbSetFlag(*Stream->StopRequested, 0);
    return status;
  }
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = collection;
  status = WdfSpinLockCreate(&attributes, &lock);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfSpinLockCreate failed with status 0x%x\n", status));
    WdfObjectDelete(collection);
    ZqUsbSetFlag(*Stream->StopRequested, 0);
    return status;
  }

  // Sub-requests of a previous start may still be in flight and unlinking themselves from the
  // old list under the old lock: the list head leaves their ring under that lock, so they
  // carry on among themselves and the new list starts empty.
  previous = ZqUsbCurrentCollection(Stream);
  previousLock = *Stream->Lock;
  if (previous != NULL) {
    WdfSpinLockAcquire(previousLock);
    RemoveEntryList(Stream->SubRequests);
    InitializeListHead(Stream->SubRequests);
    previousInFlight = WdfCollectionGetCount(previous);
    ZqUsbSetCurrentCollection(Stream, collection);
    *Stream->Lock = lock;
    ZqUsbSetFlag(*Stream->StopRequested, 0);
    ZqUsbSetFlag(*Stream->Running, 1);
    WdfSpinLockRelease(previousLock);
    // Nothing in flight refers to the old bookkeeping any more; otherwise its last
    // sub-request deletes it.
    if (previousInFlight == 0) {
      WdfObjectDelete(previous);
    }
  } else {
    InitializeListHead(Stream->SubRequests);
    ZqUsbSetCurrentCollection(Stream, collection);
    *Stream->Lock = lock;
    ZqUsbSetFlag(*Stream->StopRequested, 0);
    ZqUsbSetFlag(*Stream->Running, 1);
  }
  return STATUS_SUCCESS;
}

WDFREQUEST ZqUsbCreateSubRequest(PZQUSB_STREAM Stream, WDFUSBPIPE Pipe, WDFREQUEST UserRequest,
                                 const ZQUSB_SETUP_TEXTS* Texts) {
  NTSTATUS status;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDFREQUEST request = NULL;
  WDFMEMORY urbMemory = NULL;
  PVOID urbBuffer = NULL;
  PUCHAR transferBuffer;
  PSUB_REQUEST_CONTEXT sub;
  PDEVICE_CONTEXT pDevContext = Stream->DeviceContext;

  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SUB_REQUEST_CONTEXT);
  attributes.ParentObject = pDevContext->Device;
  status = WdfRequestCreate(&attributes, (WDFIOTARGET)pDevContext->WdfUsbTargetDevice, &request);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, (Texts->RequestCreateFailed, status));
    return NULL;
  }
  sub = GetSubRequestContext(request);
  sub->DeviceContext = pDevContext;
  sub->UserRequest = UserRequest;
  sub->SubMdl = NULL;
  sub->Pipe = Pipe;

  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = request;
  status =
      WdfMemoryCreate(&attributes, NonPagedPool, ZQUSB_POOL_TAG, ZQUSB_TRANSFER_BLOCK_BYTES, &urbMemory, &urbBuffer);
  transferBuffer =
      NT_SUCCESS(status) ? (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ZQUSB_TRANSFER_BYTES, ZQUSB_TRANSFER_TAG) : NULL;
  if (transferBuffer == NULL) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("%s", Texts->AllocFailed));
    WdfObjectDelete(request);  // the transfer block goes with it
    return NULL;
  }
  sub->SubUrb = (PURB)urbBuffer;
  sub->UrbMemory = urbMemory;
  sub->SubBuffer = transferBuffer;
  sub->Collection = ZqUsbCurrentCollection(Stream);
  sub->Lock = *Stream->Lock;

  // Earlier sub-requests are in flight: their completions change the collection and the list
  // under the same lock.
  WdfSpinLockAcquire(sub->Lock);
  status = WdfCollectionAdd(sub->Collection, request);
  if (NT_SUCCESS(status)) {
    InsertTailList(Stream->SubRequests, &sub->ListEntry);
  }
  WdfSpinLockRelease(sub->Lock);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, (Texts->CollectionAddFailed, status));
    ExFreePoolWithTag(transferBuffer, ZQUSB_TRANSFER_TAG);
    WdfObjectDelete(request);
    return NULL;
  }
  return request;
}

BOOLEAN ZqUsbSubRequestIsCurrent(PZQUSB_STREAM Stream, PSUB_REQUEST_CONTEXT SubRequest) {
  BOOLEAN current;

  WdfSpinLockAcquire(SubRequest->Lock);
  current = ZqUsbCurrentCollection(Stream) == SubRequest->Collection;
  WdfSpinLockRelease(SubRequest->Lock);
  return current;
}

VOID ZqUsbEndStreamIfCurrent(PZQUSB_STREAM Stream, PSUB_REQUEST_CONTEXT SubRequest) {
  // A stop and a start between a separate check and the clear would lose the new stream's flag.
  WdfSpinLockAcquire(SubRequest->Lock);
  if (ZqUsbCurrentCollection(Stream) == SubRequest->Collection) {
    ZqUsbClearFlag(*Stream->Running);
  }
  WdfSpinLockRelease(SubRequest->Lock);
}

BOOLEAN ZqUsbReleaseSubRequest(PZQUSB_STREAM Stream, WDFREQUEST Request, PCSTR NoMorePendingText) {
  PSUB_REQUEST_CONTEXT sub = GetSubRequestContext(Request);
  WDFCOLLECTION collection = sub->Collection;
  WDFSPINLOCK lock = sub->Lock;
  ULONG pending;
  BOOLEAN current;
  BOOLEAN ended = FALSE;

  // The count is read in the same hold of the lock as the removal, and the stream's flag
  // cleared in it too: a start in between cannot have its new flag cleared, and exactly one
  // party (this last sub-request or the start that replaced the bookkeeping) deletes an old
  // collection.
  WdfSpinLockAcquire(lock);
  if (sub->SubBuffer != NULL) {
    ExFreePoolWithTag(sub->SubBuffer, ZQUSB_TRANSFER_TAG);
    sub->SubBuffer = NULL;
  }
  WdfCollectionRemove(collection, Request);
  RemoveEntryList(&sub->ListEntry);
  InitializeListHead(&sub->ListEntry);
  pending = WdfCollectionGetCount(collection);
  current = ZqUsbCurrentCollection(Stream) == collection;
  if (pending == 0 && current) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s", NoMorePendingText));
    ZqUsbClearFlag(*Stream->Running);
    ended = TRUE;
  }
  WdfSpinLockRelease(lock);

  WdfObjectDelete(Request);
  if (pending == 0 && !current) {
    WdfObjectDelete(collection);  // and its lock
  }
  return ended;
}

VOID release_stream(PZQUSB_STREAM Stream) {
  WDFSPINLOCK lock = *Stream->Lock;

  // The set-up sends every sub-request it has listed before it gets here, and one that cannot
  // be sent is released at once, so nothing listed is left unsent: the completion routines
  // release the rest.
  WdfSpinLockAcquire(lock);
  if (WdfCollectionGetCount(ZqUsbCurrentCollection(Stream)) == 0) {
    ZqUsbClearFlag(*Stream->Running);
  }
  WdfSpinLockRelease(lock);
}

VOID ZqUsbStreamEnd(PZQUSB_STREAM Stream) {
  WDFCOLLECTION current = ZqUsbCurrentCollection(Stream);
  WDFSPINLOCK lock = *Stream->Lock;
  ULONG inFlight;

  if (current == NULL) {
    return;  // never started, or ended already
  }
  // Under the lock the completions check the bookkeeping with: each of them sees it current
  // (and may send itself again before the pipes stop) or not (and releases itself), never a
  // half of it. The list head leaves the sub-requests' ring as at a start.
  WdfSpinLockAcquire(lock);
  RemoveEntryList(Stream->SubRequests);
  InitializeListHead(Stream->SubRequests);
  inFlight = WdfCollectionGetCount(current);
  ZqUsbSetCurrentCollection(Stream, NULL);
  *Stream->Lock = NULL;
  ZqUsbClearFlag(*Stream->Running);
  WdfSpinLockRelease(lock);
  if (inFlight == 0) {
    WdfObjectDelete(current);  // and its lock
  }
}

VOID ZqUsbEndStreamForReset(PDEVICE_CONTEXT DeviceContext, UCHAR PipeIndex) {
  ZQUSB_STREAM stream;

  if (PipeIndex == ZQUSB_RECORD_PIPE) {
    ZqUsbRecordStream(DeviceContext, &stream);
  } else if (PipeIndex == ZQUSB_PLAY_PIPE) {
    ZqUsbPlayStream(DeviceContext, &stream);
  } else {
    return;
  }
  ZqUsbStreamEnd(&stream);
}

VOID ZqUsbBuildTransferBlock(PSUB_REQUEST_CONTEXT SubRequest, ULONG TransferFlags, ULONG PacketLength) {
  struct _URB_ISOCH_TRANSFER* iso = &SubRequest->SubUrb->UrbIsochronousTransfer;
  ULONG k;

  RtlZeroMemory(SubRequest->SubUrb, ZQUSB_TRANSFER_BLOCK_BYTES);
  iso->Hdr.Length = (USHORT)ZQUSB_TRANSFER_BLOCK_BYTES;
  iso->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso->PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(SubRequest->Pipe);
  iso->TransferFlags = TransferFlags;
  iso->TransferBufferLength = ZQUSB_TRANSFER_BYTES;
  iso->TransferBuffer = SubRequest->SubBuffer;
  iso->TransferBufferMDL = NULL;
  iso->UrbLink = NULL;
  iso->StartFrame = 0;
  iso->NumberOfPackets = ZQUSB_PACKETS_PER_TRANSFER;
  for (k = 0; k < ZQUSB_PACKETS_PER_TRANSFER; k++) {
    iso->IsoPacket[k].Offset = k * ZQUSB_PACKET_SLOT_BYTES;
    iso->IsoPacket[k].Length = PacketLength;
  }
}

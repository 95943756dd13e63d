// Voice streaming: four isochronous transfers per stream that resubmit themselves from their
// completions, the record FIFO they pour into, the play FIFOs they are filled from, and the read
// and write requests, which never wait.
//
// Each running transfer holds one count of the device's outstanding requests, so a removal waits
// for all of them; a completion drops that count as the very last thing it does with the device.
#include "BoxDevice.h"

namespace {

constexpr LONGLONG kStopTimeout = -2000000;  // 200 ms, relative, in 100 ns units

}  // namespace

// --- transfer slots

StreamTransfer* BoxDevice::NewTransfer(BOOLEAN Record) {
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kTransferBytes, DefaultPoolTag));
  if (!buffer) return NULL;
  RtlFillMemory(buffer, kTransferBytes, Record ? 0 : kSilence);
  ULONG urb_size = GET_ISO_URB_SIZE(kPacketsPerTransfer);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, urb_size, DefaultPoolTag));
  if (!urb) {
    ExFreePoolWithTag(buffer, DefaultPoolTag);
    return NULL;
  }
  RtlZeroMemory(urb, urb_size);
  struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.Hdr.Length = USHORT(urb_size);
  iso.PipeHandle = Record ? m_RecordPipe.Handle() : m_PlayPipe.Handle();
  iso.TransferFlags = Record ? (USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK)
                             : (USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK);
  iso.TransferBufferLength = kTransferBytes;
  iso.TransferBuffer = buffer;
  iso.TransferBufferMDL = NULL;
  iso.NumberOfPackets = kPacketsPerTransfer;
  for (ULONG i = 0; i < kPacketsPerTransfer; i++) {
    iso.IsoPacket[i].Offset = kPacketBytes * i;
    iso.IsoPacket[i].Length = Record ? 0 : kPacketBytes;
  }
  auto* t = static_cast<StreamTransfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamTransfer), DefaultPoolTag));
  if (!t) {
    ExFreePoolWithTag(urb, DefaultPoolTag);
    ExFreePoolWithTag(buffer, DefaultPoolTag);
    return NULL;
  }
  RtlZeroMemory(t, sizeof *t);
  PIRP irp = IoAllocateIrp(CCHAR(m_Lower.StackRequirement() + 1), FALSE);
  if (!irp) {
    ExFreePoolWithTag(t, DefaultPoolTag);
    ExFreePoolWithTag(urb, DefaultPoolTag);
    ExFreePoolWithTag(buffer, DefaultPoolTag);
    return NULL;
  }
  t->device = this;
  t->request = irp;
  t->urb = urb;
  t->buffer = buffer;
  return t;
}

VOID BoxDevice::FreeTransfers(StreamTransfer** List) {
  while (StreamTransfer* t = *List) {
    *List = t->next;
    IoFreeIrp(t->request);
    ExFreePoolWithTag(t->urb, DefaultPoolTag);
    ExFreePoolWithTag(t->buffer, DefaultPoolTag);
    ExFreePoolWithTag(t, DefaultPoolTag);
  }
}

// Sets the URB back to its start values and hands the slot's request to the USB stack; does not
// wait.
NTSTATUS BoxDevice::Submit(StreamTransfer* t, BOOLEAN Record) {
  struct _URB_ISOCH_TRANSFER& iso = t->urb->UrbIsochronousTransfer;
  iso.Hdr.Status = 0;
  iso.Hdr.UsbdDeviceHandle = NULL;
  iso.TransferBufferLength = kTransferBytes;
  iso.TransferBufferMDL = NULL;
  iso.StartFrame = 0;
  RtlZeroMemory(&iso.hca, sizeof iso.hca);
  PIRP irp = t->request;
  IoReuseIrp(irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = t->urb;
  IoSetCompletionRoutine(irp, Record ? RecordComplete : PlayComplete, t, TRUE, TRUE, TRUE);
  return IoCallDriver(m_Lower.TopOfStack(), irp);
}

// A transfer is back for good. The last one of a stop clears the running flag before it signals,
// so a stop that returns and a start right after are never undone by it.
VOID BoxDevice::EndTransfer(StreamTransfer* t, BOOLEAN Record, BOOLEAN LastMaySignal) {
  WriteRelease(&t->active, 0);
  KInterlockedCounter& in_flight = Record ? record_in_flight : play_in_flight;
  if (--in_flight == 0 && LastMaySignal) {
    SetFlag(Record ? recording : playing, 0);
    (Record ? record_stopped : play_stopped)->Set();
  }
  DecrementOutstandingRequestCount();
}

// --- starting and stopping

NTSTATUS BoxDevice::StartStream(BOOLEAN Record) {
  SetFlag(Record ? record_stop_requested : play_stop_requested, 0);
  // A stop that timed out may have been followed by the last transfer's signal.
  (Record ? record_stopped : play_stopped)->Clear();
  ULONG submitted = 0;
  for (; submitted < kTransfersPerStream; submitted++) {
    StreamTransfer* t = NewTransfer(Record);
    if (!t) break;
    StreamTransfer*& list = Record ? record_transfers : play_transfers;
    t->next = list;
    list = t;
    t->active = 1;
    IncrementOutstandingRequestCount();
    SetFlag(Record ? recording : playing, 1);
    ++(Record ? record_in_flight : play_in_flight);
    if (!Record) FillPlayBuffer(t);
    if (!NT_SUCCESS(Submit(t, Record))) break;
  }
  return submitted == kTransfersPerStream ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS BoxDevice::StartRecording() { return StartStream(TRUE); }
NTSTATUS BoxDevice::StartPlaying() { return StartStream(FALSE); }

NTSTATUS BoxDevice::StopRecording() {
  SetFlag(record_stop_requested, 1);
  LARGE_INTEGER timeout;
  timeout.QuadPart = kStopTimeout;
  NTSTATUS status = record_stopped->Wait(KernelMode, FALSE, &timeout);
  SetFlag(recording, 0);
  record_fifo->LockedFlush();
  m_RecordPipe.Reset();
  return status;
}

NTSTATUS BoxDevice::StopPlaying() {
  SetFlag(play_stop_requested, 1);
  LARGE_INTEGER timeout;
  timeout.QuadPart = kStopTimeout;
  NTSTATUS status = play_stopped->Wait(KernelMode, FALSE, &timeout);
  SetFlag(playing, 0);
  m_PlayPipe.Reset();
  return status;
}

VOID BoxDevice::EmptyChannel(ULONG Channel) { play_fifo[Channel]->LockedFlush(); }

// --- completions (up to DISPATCH_LEVEL, any processor)

NTSTATUS BoxDevice::RecordComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  auto* t = static_cast<StreamTransfer*>(Context);
  BoxDevice* device = t->device;
  // 1. the device is going away, or the transfer failed: it ends here
  if (device->GoingAway() || !NT_SUCCESS(Irp->IoStatus.Status)) {
    device->EndTransfer(t, TRUE, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // 2. every packet with data into the FIFO; when it is nearly full, the oldest bytes make room
  struct _URB_ISOCH_TRANSFER& iso = t->urb->UrbIsochronousTransfer;
  KLockableFifo<UCHAR>* fifo = device->record_fifo;
  for (ULONG i = 0; i < kPacketsPerTransfer; i++) {
    const USBD_ISO_PACKET_DESCRIPTOR& p = iso.IsoPacket[i];
    ULONG length = p.Length;
    if (USBD_ERROR(p.Status) || length == 0 || p.Offset >= kTransferBytes) continue;
    if (length > kPacketBytes) length = kPacketBytes;
    if (length > kTransferBytes - p.Offset) length = kTransferBytes - p.Offset;
    fifo->Lock();
    if (fifo->NumberOfItemsAvailableForWrite() < kPacketBytes) fifo->Read(device->discard_buffer, length);
    fifo->Write(t->buffer + p.Offset, length);
    fifo->Unlock();
  }
  // 3. on with the stream
  if (!Flag(device->record_stop_requested)) {
    device->Submit(t, TRUE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // 4. stopped
  device->EndTransfer(t, TRUE, TRUE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID BoxDevice::FillPlayBuffer(StreamTransfer* t) {
  PUCHAR out = t->buffer;
  for (ULONG packet = 0; packet < kPacketsPerTransfer; packet++) {
    for (ULONG pair = 0; pair < kPacketBytes / 2; pair++) {
      for (ULONG channel = 0; channel < 2; channel++) {
        UCHAR sample = kSilence;
        KLockableFifo<UCHAR>* fifo = play_fifo[channel];
        fifo->Lock();
        if (!fifo->IsEmpty()) fifo->Read(&sample, 1);
        fifo->Unlock();
        *out++ = sample;
      }
    }
  }
}

NTSTATUS BoxDevice::PlayComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  auto* t = static_cast<StreamTransfer*>(Context);
  BoxDevice* device = t->device;
  if (device->GoingAway() || !NT_SUCCESS(Irp->IoStatus.Status)) {
    device->EndTransfer(t, FALSE, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (!Flag(device->play_stop_requested)) {
    device->FillPlayBuffer(t);
    device->Submit(t, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  device->EndTransfer(t, FALSE, TRUE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// --- read and write requests (direct I/O), completed at once

// The request's buffer in system space, and how many of Length bytes it really holds.
PUCHAR BoxDevice::RequestBuffer(KIrp I, ULONG Length, ULONG* Usable) {
  *Usable = 0;
  PMDL mdl = I.Mdl();
  if (!mdl) return NULL;
  PUCHAR p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
  if (!p) return NULL;
  ULONG bytes = MmGetMdlByteCount(mdl);
  *Usable = Length < bytes ? Length : bytes;
  return p;
}

NTSTATUS BoxDevice::Read(KIrp I) {
  I.Information() = 0;
  // After a stop of recording, until the next start: nothing.
  if (Flag(record_stop_requested)) return I.PnpComplete(this, STATUS_SUCCESS);
  ULONG length = I.ReadSize();
  if (length == 0) return I.PnpComplete(this, STATUS_SUCCESS);
  ULONG usable;
  PUCHAR p = RequestBuffer(I, length, &usable);
  if (!p) return I.PnpComplete(this, STATUS_INSUFFICIENT_RESOURCES);
  record_fifo->Lock();
  if (!record_fifo->IsEmpty()) I.Information() = record_fifo->Read(p, usable);
  record_fifo->Unlock();
  return I.PnpComplete(this, STATUS_SUCCESS);
}

NTSTATUS BoxDevice::Write(KIrp I) {
  I.Information() = 0;
  // After a stop of playing, until the next start: nothing.
  if (Flag(play_stop_requested)) return I.PnpComplete(this, STATUS_SUCCESS);
  ULONG length = I.WriteSize();
  if (length == 0) return I.PnpComplete(this, STATUS_SUCCESS);
  ULONG usable;
  PUCHAR p = RequestBuffer(I, length, &usable);
  if (!p) return I.PnpComplete(this, STATUS_INSUFFICIENT_RESOURCES);
  if (usable == 0 || p[0] > 1) return I.PnpComplete(this, STATUS_SUCCESS);
  KLockableFifo<UCHAR>* fifo = play_fifo[p[0]];
  ULONG n = usable - 1;
  // All or nothing, the room check and the copy in one hold of the lock.
  fifo->Lock();
  if (fifo->NumberOfItemsAvailableForWrite() >= n) I.Information() = fifo->Write(p + 1, n);
  fifo->Unlock();
  return I.PnpComplete(this, STATUS_SUCCESS);
}

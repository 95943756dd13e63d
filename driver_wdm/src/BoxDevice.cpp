// A box's device: construction, start, stop, removal, capabilities, and the requests it answers
// itself or hands down the USB stack.
#include "BoxDevice.h"

#include "ZqUsbIoctl.h"
#include "ZqUsbPublic.h"

namespace {

// "ZQ_USB_R" followed by the unit number in decimal.
struct UnitName {
  WCHAR text[24];
  explicit UnitName(ULONG unit) {
    static const WCHAR kBase[] = L"ZQ_USB_R";
    ULONG n = 0;
    for (; kBase[n]; n++) text[n] = kBase[n];
    WCHAR digits[11];
    ULONG d = 0;
    do {
      digits[d++] = WCHAR(L'0' + unit % 10);
      unit /= 10;
    } while (unit);
    while (d) text[n++] = digits[--d];
    text[n] = 0;
  }
};

KLockableFifo<UCHAR>* NewFifo(ULONG bytes) {
  auto* fifo = new (NonPagedPool) KLockableFifo<UCHAR>();
  if (fifo && !fifo->Initialize(bytes, NonPagedPool)) {
    delete fifo;
    fifo = NULL;
  }
  return fifo;
}

PUCHAR NewBuffer(ULONG bytes) {
  auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, DefaultPoolTag));
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

}  // namespace

BoxDevice::BoxDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Unit)
    // 1. the device object, named, exclusive, with the device interface on the physical device
    : KPnpDevice(PhysicalDeviceObject, &GUID_DEVINTERFACE_ZQUSB, UnitName(Unit).text, FILE_DEVICE_UNKNOWN, 0,
                 DO_DIRECT_IO | DO_EXCLUSIVE | DO_POWER_PAGABLE),
      // 2. the USB lower device, interface and pipes are described by their members (no traffic)
      record_fifo(NULL),
      record_transfers(NULL),
      play_transfers(NULL),
      control_buffer(NULL),
      record_stop_requested(0),
      recording(0),
      play_stop_requested(0),
      playing(0),
      record_stopped(NULL),
      play_stopped(NULL),
      discard_buffer(NULL),
      play_fifo{NULL, NULL},
      m_ControlLock(SynchronizationEvent, TRUE) {
  // 3.
  if (!NT_SUCCESS(m_ConstructorStatus)) return;
  // 4. the FIFOs, buffers and events, in this order
  if (!(play_fifo[0] = NewFifo(kPlayFifoBytes)) || !(play_fifo[1] = NewFifo(kPlayFifoBytes)) ||
      !(record_fifo = NewFifo(kRecordFifoBytes)) || !(control_buffer = NewBuffer(kControlBufferBytes)) ||
      !(discard_buffer = NewBuffer(kDiscardBufferBytes)) ||
      !(record_stopped = new (NonPagedPool) KEvent(SynchronizationEvent, FALSE)) ||
      !(play_stopped = new (NonPagedPool) KEvent(SynchronizationEvent, FALSE))) {
    m_ConstructorStatus = STATUS_INSUFFICIENT_RESOURCES;
    return;
  }
  // 5. attach to the physical device's stack and bind the USB objects to it
  NTSTATUS status = m_Lower.Initialize(this, PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) {
    m_ConstructorStatus = status;
    return;
  }
  m_Interface.Initialize(m_Lower, 0, 1, 0);
  m_PlayPipe.Initialize(m_Lower, 0x01);
  m_RecordPipe.Initialize(m_Lower, 0x82);
  m_InterruptPipe.Initialize(m_Lower, 0x83, 8);
  // 6.
  SetLowerDevice(&m_Lower);
  SetPnpPolicy();
  SetPowerPolicy();
}

// Frees what a failed construction allocated (a removal has released everything already).
BoxDevice::~BoxDevice() {
  OnRemoveDevice(KIrp());
  m_Lower.Detach();
}

BOOLEAN BoxDevice::GoingAway() const {
  return IsStopPending() || IsStopped() || IsRemovePending() || IsRemoved() || IsSurpriseRemoved();
}

// --- PnP

NTSTATUS BoxDevice::OnStartDevice(KIrp) {
  AC_STATUS ac = m_Lower.ActivateConfiguration(1);
  // Selected: the start succeeds even when a pipe's endpoint is missing (that pipe stays unbound).
  if (ac == AC_SUCCESS || ac == AC_FAILED_TO_OPEN_PIPE_OBJECT) return STATUS_SUCCESS;
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS BoxDevice::OnStopDevice(KIrp) {
  m_Lower.DeActivateConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS BoxDevice::OnRemoveDevice(KIrp) {
  if (control_buffer) ExFreePoolWithTag(control_buffer, DefaultPoolTag);
  control_buffer = NULL;
  if (discard_buffer) ExFreePoolWithTag(discard_buffer, DefaultPoolTag);
  discard_buffer = NULL;
  FreeTransfers(&record_transfers);
  FreeTransfers(&play_transfers);
  delete record_fifo;
  record_fifo = NULL;
  delete record_stopped;
  record_stopped = NULL;
  delete play_stopped;
  play_stopped = NULL;
  for (auto*& fifo : play_fifo) {
    delete fifo;
    fifo = NULL;
  }
  m_Lower.ReleaseResources();
  return STATUS_SUCCESS;
}

NTSTATUS BoxDevice::OnCapabilitiesComplete(PDEVICE_OBJECT, PIRP Irp, PVOID) {
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
  if (NT_SUCCESS(Irp->IoStatus.Status) && sl->Parameters.DeviceCapabilities.Capabilities)
    sl->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS BoxDevice::OnQueryCapabilities(KIrp I) {
  I.CopyParametersDown();
  I.SetCompletionRoutine(OnCapabilitiesComplete, this);
  return IoCallDriver(m_Lower.TopOfStack(), I);
}

// --- the requests answered here or handed down

NTSTATUS BoxDevice::Create(KIrp I) {
  I.Information() = 0;
  return I.PnpComplete(this, STATUS_SUCCESS);
}

NTSTATUS BoxDevice::CleanUp(KIrp I) {
  I.Information() = 0;
  return I.PnpComplete(this, STATUS_SUCCESS);
}

NTSTATUS BoxDevice::Close(KIrp I) { return m_Lower.PnpCall(this, I); }
NTSTATUS BoxDevice::InternalDeviceControl(KIrp I) { return m_Lower.PnpCall(this, I); }
NTSTATUS BoxDevice::SystemControl(KIrp I) { return m_Lower.PnpCall(this, I); }

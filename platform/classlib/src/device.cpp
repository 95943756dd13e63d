// Devices: device-object creation, the lower device, and the standard PnP and power policies of a
// PnP device (the request gate, the hold queue, the outstanding-request count).
//
// PnP state and the hold queue change under the system cancel spin lock; so does the decision of
// the gate, which counts a request as outstanding in the same hold, so that a QUERY_STOP's look
// at the count and a REMOVE's wait never miss a request on its way in. The count itself and its
// "none outstanding" event change under their own spin lock, since transfer completions drop it
// at DISPATCH_LEVEL.
#include "internal.h"

namespace {

NTSTATUS SignalOnComplete(PDEVICE_OBJECT, PIRP, PVOID Context) {
  static_cast<KEvent*>(Context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

struct PowerRequestWait {
  KEvent done;
  NTSTATUS status;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// KDevice

KDevice::KDevice(PCWSTR DeviceName, DEVICE_TYPE Type, ULONG Characteristics, ULONG DeviceFlags)
    : m_ConstructorStatus(STATUS_SUCCESS), m_pDeviceObject(NULL) {
  m_DeviceName.Buffer = NULL;
  m_DeviceName.Length = m_DeviceName.MaximumLength = 0;
  KDriver* driver = KDriver::DriverInstance();
  if (!driver) {
    m_ConstructorStatus = STATUS_INVALID_DEVICE_STATE;
    return;
  }
  if (DeviceName) {
    static const WCHAR kPrefix[] = L"\\Device\\";
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, DeviceName);
    ULONG bytes = sizeof(kPrefix) + name.Length;
    if (bytes > 0xFFFE) {
      m_ConstructorStatus = STATUS_INVALID_PARAMETER;
      return;
    }
    m_DeviceName.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, bytes, DefaultPoolTag));
    if (!m_DeviceName.Buffer) {
      m_ConstructorStatus = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    m_DeviceName.MaximumLength = USHORT(bytes);
    RtlAppendUnicodeToString(&m_DeviceName, kPrefix);
    RtlAppendUnicodeStringToString(&m_DeviceName, &name);
  }
  NTSTATUS s = IoCreateDevice(driver->DriverObject(), sizeof(KDevice*), DeviceName ? &m_DeviceName : NULL, Type,
                              Characteristics, (DeviceFlags & DO_EXCLUSIVE) ? TRUE : FALSE, &m_pDeviceObject);
  if (!NT_SUCCESS(s)) {
    m_pDeviceObject = NULL;
    m_ConstructorStatus = s;
    return;
  }
  *static_cast<KDevice**>(m_pDeviceObject->DeviceExtension) = this;
  m_pDeviceObject->Flags |=
      DeviceFlags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_EXCLUSIVE | DO_POWER_PAGABLE | DO_POWER_INRUSH);
}

KDevice::~KDevice() {
  if (m_pDeviceObject) {
    *static_cast<KDevice**>(m_pDeviceObject->DeviceExtension) = NULL;
    IoDeleteDevice(m_pDeviceObject);
    m_pDeviceObject = NULL;
  }
  if (m_DeviceName.Buffer) ExFreePoolWithTag(m_DeviceName.Buffer, DefaultPoolTag);
  m_DeviceName.Buffer = NULL;
}

NTSTATUS KDevice::NotHandled(KIrp I) {
  I.Information() = 0;
  return I.Complete(STATUS_INVALID_DEVICE_REQUEST);
}

#define KDEVICE_DEFAULT_HANDLER(Name) \
  NTSTATUS KDevice::Name(KIrp I) { return NotHandled(I); }
KDEVICE_DEFAULT_HANDLER(Create)
KDEVICE_DEFAULT_HANDLER(Close)
KDEVICE_DEFAULT_HANDLER(CleanUp)
KDEVICE_DEFAULT_HANDLER(Read)
KDEVICE_DEFAULT_HANDLER(Write)
KDEVICE_DEFAULT_HANDLER(DeviceControl)
KDEVICE_DEFAULT_HANDLER(InternalDeviceControl)
KDEVICE_DEFAULT_HANDLER(SystemControl)
KDEVICE_DEFAULT_HANDLER(Pnp)
KDEVICE_DEFAULT_HANDLER(Power)
#undef KDEVICE_DEFAULT_HANDLER

NTSTATUS KDevice::HandlerFor(UCHAR Major, KIrp I) {
  switch (Major) {
  case IRP_MJ_CREATE:
    return Create(I);
  case IRP_MJ_CLOSE:
    return Close(I);
  case IRP_MJ_CLEANUP:
    return CleanUp(I);
  case IRP_MJ_READ:
    return Read(I);
  case IRP_MJ_WRITE:
    return Write(I);
  case IRP_MJ_DEVICE_CONTROL:
    return DeviceControl(I);
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    return InternalDeviceControl(I);
  case IRP_MJ_SYSTEM_CONTROL:
    return SystemControl(I);
  case IRP_MJ_PNP:
    return Pnp(I);
  case IRP_MJ_POWER:
    return Power(I);
  default:
    return NotHandled(I);
  }
}

NTSTATUS KDevice::Dispatch(KIrp I) { return HandlerFor(I.MajorFunction(), I); }

// -----------------------------------------------------------------------------------------------
// Lower devices

NTSTATUS KLowerDevice::CallWaitComplete(KIrp I, BOOLEAN CopyParameters, ULONG_PTR* pInformation) {
  KEvent done(NotificationEvent, FALSE);
  if (CopyParameters) I.CopyParametersDown();
  I.SetCompletionRoutine(SignalOnComplete, &done);
  NTSTATUS s =
      I.MajorFunction(NEXT) == IRP_MJ_POWER ? PoCallDriver(m_pDeviceObject, I) : IoCallDriver(m_pDeviceObject, I);
  if (s == STATUS_PENDING) done.Wait();
  if (pInformation) *pInformation = I.Information();
  return I.Status();
}

NTSTATUS KPnpLowerDevice::Initialize(KPnpDevice* pDevice, PDEVICE_OBJECT PhysicalDeviceObject) {
  m_pPdo = PhysicalDeviceObject;
  m_pDeviceObject = IoAttachDeviceToDeviceStack(pDevice->DeviceObject(), PhysicalDeviceObject);
  if (!m_pDeviceObject) return STATUS_NO_SUCH_DEVICE;
  m_pAttachedTo = m_pDeviceObject;
  pDevice->DeviceObject()->Flags |= PhysicalDeviceObject->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);
  return STATUS_SUCCESS;
}

VOID KPnpLowerDevice::Detach() {
  if (m_pAttachedTo) IoDetachDevice(m_pAttachedTo);
  m_pAttachedTo = NULL;
}

NTSTATUS KPnpLowerDevice::PnpCall(KPnpDevice* pDevice, KIrp I) {
  if (pDevice && IsCountedMajor(I.MajorFunction())) pDevice->DecrementOutstandingRequestCount();
  I.ForceReuseOfCurrentStackLocationInCalldown();
  return IoCallDriver(m_pDeviceObject, I);
}

NTSTATUS KPnpLowerDevice::PnpPowerCall(KPnpDevice*, KIrp I) {
  PoStartNextPowerIrp(I);
  I.CopyParametersDown();
  return PoCallDriver(m_pDeviceObject, I);
}

// -----------------------------------------------------------------------------------------------
// KPnpDevice

KPnpDevice::KPnpDevice(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* ClassGuid, PCWSTR DeviceName, DEVICE_TYPE Type,
                       ULONG Characteristics, ULONG DeviceFlags)
    : KDevice(DeviceName, Type, Characteristics, DeviceFlags),
      m_pLowerDevice(NULL),
      m_pPdo(PhysicalDeviceObject),
      m_State(kAdded),
      m_StateBeforeRemovePending(kAdded),
      m_PowerState(PowerDeviceD0),
      m_PnpPolicy(FALSE),
      m_PowerPolicy(FALSE),
      m_InterfaceRegistered(FALSE),
      m_InterfaceEnabled(FALSE),
      m_NoneOutstanding(NotificationEvent, TRUE),
      m_HeldCount(0),
      m_PowerUpLock(SynchronizationEvent, TRUE) {
  m_InterfaceName.Buffer = NULL;
  m_InterfaceName.Length = m_InterfaceName.MaximumLength = 0;
  InitializeListHead(&m_Held);
  if (!NT_SUCCESS(m_ConstructorStatus) || !ClassGuid) return;
  NTSTATUS s = IoRegisterDeviceInterface(PhysicalDeviceObject, ClassGuid, NULL, &m_InterfaceName);
  if (!NT_SUCCESS(s)) {
    m_ConstructorStatus = s;
    return;
  }
  m_InterfaceRegistered = TRUE;
}

KPnpDevice::~KPnpDevice() {
  if (m_InterfaceRegistered) {
    SetInterface(FALSE);
    RtlFreeUnicodeString(&m_InterfaceName);
  }
}

VOID KPnpDevice::ReportNewDevicePowerState(DEVICE_POWER_STATE State) {
  POWER_STATE ps;
  ps.DeviceState = State;
  PoSetPowerState(m_pDeviceObject, DevicePowerState, ps);
  __atomic_store_n(&m_PowerState, LONG(State), __ATOMIC_RELEASE);
}

VOID KPnpDevice::SetInterface(BOOLEAN Enable) {
  if (!m_InterfaceRegistered || m_InterfaceEnabled == Enable) return;
  if (NT_SUCCESS(IoSetDeviceInterfaceState(&m_InterfaceName, Enable)) || !Enable) m_InterfaceEnabled = Enable;
}

VOID KPnpDevice::IncrementOutstandingRequestCount() {
  m_CountLock.Lock();
  if (++m_Outstanding == 1) m_NoneOutstanding.Clear();
  m_CountLock.Unlock();
}

VOID KPnpDevice::DecrementOutstandingRequestCount() {
  m_CountLock.Lock();
  if (--m_Outstanding == 0) m_NoneOutstanding.Set();
  m_CountLock.Unlock();
}

// The thread that dropped the count to 0 still holds the count lock while it signals; taking the
// lock once more makes sure it is gone before a removal deletes the device under it.
VOID KPnpDevice::WaitForOutstanding() {
  m_NoneOutstanding.Wait();
  m_CountLock.Lock();
  m_CountLock.Unlock();
}

// --- the request gate

NTSTATUS KPnpDevice::Dispatch(KIrp I) {
  UCHAR major = I.MajorFunction();
  if (major == IRP_MJ_PNP) return Pnp(I);
  if (major == IRP_MJ_POWER) return Power(I);
  return Gate(I);
}

NTSTATUS KPnpDevice::Gate(KIrp I) {
  UCHAR major = I.MajorFunction();
  // Cleanup and close are never held: a close after a surprise removal is what lets the removal
  // come, and a held close would keep the handle open for ever.
  BOOLEAN gated = m_PnpPolicy && major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PnpState s = State();
  if (gated && (s == kSurpriseRemoved || s == kRemoved)) {
    IoReleaseCancelSpinLock(irql);
    I.Information() = 0;
    return I.Complete(STATUS_DELETE_PENDING);
  }
  if (gated && s != kStarted) {
    BOOLEAN held = Hold(I);
    IoReleaseCancelSpinLock(irql);
    if (held) return STATUS_PENDING;
    I.Information() = 0;
    return I.Complete(STATUS_CANCELLED);
  }
  IncrementOutstandingRequestCount();
  IoReleaseCancelSpinLock(irql);
  if (gated && m_PowerPolicy) PowerUp();
  return DispatchCounted(I);
}

NTSTATUS KPnpDevice::DispatchCounted(KIrp I) {
  UCHAR major = I.MajorFunction();
  if (major == IRP_MJ_CREATE) {
    ++m_OpenHandles;
    NTSTATUS s = Create(I);
    if (!NT_SUCCESS(s)) --m_OpenHandles;
    return s;
  }
  if (major == IRP_MJ_CLOSE && m_OpenHandles.Value() > 0) --m_OpenHandles;
  return HandlerFor(major, I);
}

// Under the cancel spin lock. FALSE when the request was cancelled before it could be held.
BOOLEAN KPnpDevice::Hold(KIrp I) {
  PIRP irp = I;
  IoSetCancelRoutine(irp, CancelHeld);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) return FALSE;
  I.MarkPending();
  InsertTailList(&m_Held, &irp->Tail.Overlay.ListEntry);
  __atomic_store_n(&m_HeldCount, m_HeldCount + 1, __ATOMIC_RELEASE);
  return TRUE;
}

VOID KPnpDevice::CancelHeld(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto* self = static_cast<KPnpDevice*>(*static_cast<KDevice**>(DeviceObject->DeviceExtension));
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  InitializeListHead(&Irp->Tail.Overlay.ListEntry);
  if (self) __atomic_store_n(&self->m_HeldCount, self->m_HeldCount - 1, __ATOMIC_RELEASE);
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Under the cancel spin lock: the oldest held request, no longer cancellable; NULL when none is.
PIRP KPnpDevice::TakeHeld() {
  if (IsListEmpty(&m_Held)) return NULL;
  PLIST_ENTRY e = RemoveHeadList(&m_Held);
  InitializeListHead(e);
  __atomic_store_n(&m_HeldCount, m_HeldCount - 1, __ATOMIC_RELEASE);
  PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, NULL);
  return irp;
}

// Takes the held requests out one at a time while the device is started and dispatches each.
VOID KPnpDevice::DispatchHeld() {
  // Power up before the first one comes out: the return to D0 dispatches what is held itself,
  // and a request taken out first would then overtake the ones behind it.
  if (m_PowerPolicy && HeldRequestCount() > 0) PowerUp();
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = State() == kStarted ? TakeHeld() : NULL;
    if (irp) IncrementOutstandingRequestCount();
    IoReleaseCancelSpinLock(irql);
    if (!irp) return;
    if (m_PowerPolicy) PowerUp();
    DispatchCounted(KIrp(irp));
  }
}

VOID KPnpDevice::FailHeld() {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = TakeHeld();
    IoReleaseCancelSpinLock(irql);
    if (!irp) return;
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// --- PnP policy

NTSTATUS KPnpDevice::ForwardAndWait(KIrp I) {
  if (!m_pLowerDevice) return STATUS_NO_SUCH_DEVICE;
  return m_pLowerDevice->CallWaitComplete(I);
}

NTSTATUS KPnpDevice::Pnp(KIrp I) {
  if (!m_PnpPolicy || !m_pLowerDevice) return DefaultPnp(I);
  KIRQL irql;
  switch (I.MinorFunction()) {
  case IRP_MN_START_DEVICE: {
    NTSTATUS s = ForwardAndWait(I);
    if (NT_SUCCESS(s)) s = OnStartDevice(I);
    if (NT_SUCCESS(s)) {
      IoAcquireCancelSpinLock(&irql);
      SetState(kStarted);
      IoReleaseCancelSpinLock(irql);
      SetInterface(TRUE);
    }
    I.Information() = 0;
    I.Complete(s);
    if (NT_SUCCESS(s)) DispatchHeld();
    return s;
  }
  case IRP_MN_QUERY_STOP_DEVICE:
    IoAcquireCancelSpinLock(&irql);
    if (m_OpenHandles.Value() > 0 || m_Outstanding.Value() > 0) {
      IoReleaseCancelSpinLock(irql);
      return I.Complete(STATUS_DEVICE_BUSY);
    }
    if (State() == kStarted) SetState(kStopPending);
    IoReleaseCancelSpinLock(irql);
    I.Status() = STATUS_SUCCESS;
    return m_pLowerDevice->PnpCall(this, I);
  case IRP_MN_CANCEL_STOP_DEVICE: {
    NTSTATUS s = ForwardAndWait(I);
    BOOLEAN resumed = FALSE;
    IoAcquireCancelSpinLock(&irql);
    if (State() == kStopPending) {
      SetState(kStarted);
      resumed = TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    I.Complete(STATUS_SUCCESS);
    if (resumed) DispatchHeld();
    (void)s;
    return STATUS_SUCCESS;
  }
  case IRP_MN_STOP_DEVICE:
    IoAcquireCancelSpinLock(&irql);
    SetState(kStopped);
    IoReleaseCancelSpinLock(irql);
    SetInterface(FALSE);
    WaitForOutstanding();
    OnStopDevice(I);
    I.Status() = STATUS_SUCCESS;
    return m_pLowerDevice->PnpCall(this, I);
  case IRP_MN_QUERY_REMOVE_DEVICE:
    IoAcquireCancelSpinLock(&irql);
    if (m_OpenHandles.Value() > 0) {
      IoReleaseCancelSpinLock(irql);
      return I.Complete(STATUS_DEVICE_BUSY);
    }
    if (State() != kRemovePending) {
      m_StateBeforeRemovePending = State();
      SetState(kRemovePending);
    }
    IoReleaseCancelSpinLock(irql);
    I.Status() = STATUS_SUCCESS;
    return m_pLowerDevice->PnpCall(this, I);
  case IRP_MN_CANCEL_REMOVE_DEVICE: {
    ForwardAndWait(I);
    BOOLEAN resumed = FALSE;
    IoAcquireCancelSpinLock(&irql);
    if (State() == kRemovePending) {
      SetState(m_StateBeforeRemovePending);
      resumed = m_StateBeforeRemovePending == kStarted;
    }
    IoReleaseCancelSpinLock(irql);
    I.Complete(STATUS_SUCCESS);
    if (resumed) DispatchHeld();
    return STATUS_SUCCESS;
  }
  case IRP_MN_SURPRISE_REMOVAL:
    IoAcquireCancelSpinLock(&irql);
    SetState(kSurpriseRemoved);
    IoReleaseCancelSpinLock(irql);
    SetInterface(FALSE);
    FailHeld();
    I.Status() = STATUS_SUCCESS;
    return m_pLowerDevice->PnpCall(this, I);
  case IRP_MN_REMOVE_DEVICE: {
    IoAcquireCancelSpinLock(&irql);
    SetState(kRemoved);
    IoReleaseCancelSpinLock(irql);
    SetInterface(FALSE);
    // Held requests first: the wait below would otherwise wait for requests that only the
    // removal itself can end.
    FailHeld();
    WaitForOutstanding();
    OnRemoveDevice(I);
    I.Status() = STATUS_SUCCESS;
    KPnpLowerDevice* lower = m_pLowerDevice;
    NTSTATUS s = lower->PnpCall(this, I);
    lower->Detach();
    delete this;
    return s;
  }
  case IRP_MN_QUERY_CAPABILITIES:
    return OnQueryCapabilities(I);
  default:
    return DefaultPnp(I);
  }
}

// A handler the device does not have: the request was counted on its way in.
NTSTATUS KPnpDevice::NotHandled(KIrp I) {
  I.Information() = 0;
  return I.PnpComplete(this, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS KPnpDevice::OnStartDevice(KIrp) { return STATUS_SUCCESS; }
NTSTATUS KPnpDevice::OnStopDevice(KIrp) { return STATUS_SUCCESS; }
NTSTATUS KPnpDevice::OnRemoveDevice(KIrp) { return STATUS_SUCCESS; }
NTSTATUS KPnpDevice::OnQueryCapabilities(KIrp I) { return DefaultPnp(I); }

NTSTATUS KPnpDevice::DefaultPnp(KIrp I) {
  if (!m_pLowerDevice) {
    NTSTATUS s = I.Status();
    IoCompleteRequest(I, IO_NO_INCREMENT);
    return s;
  }
  return m_pLowerDevice->PnpCall(this, I);
}

// --- power policy

NTSTATUS KPnpDevice::DefaultPower(KIrp I) {
  if (!m_pLowerDevice) {
    PoStartNextPowerIrp(I);
    NTSTATUS s = I.Status();
    IoCompleteRequest(I, IO_NO_INCREMENT);
    return s;
  }
  return m_pLowerDevice->PnpPowerCall(this, I);
}

NTSTATUS KPnpDevice::Power(KIrp I) {
  if (!m_PowerPolicy || !m_pLowerDevice || I.MinorFunction() != IRP_MN_SET_POWER) return DefaultPower(I);
  return I.PowerStateType() == SystemPowerState ? SetSystemPower(I) : SetDevicePower(I);
}

// Device power follows the system: D0 in S0, D3 in every sleeping state and at shut-down.
NTSTATUS KPnpDevice::SetSystemPower(KIrp I) {
  DEVICE_POWER_STATE want = I.PowerStateSetting().SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
  PnpState s = State();
  if (want != CurrentDevicePowerState() && s != kSurpriseRemoved && s != kRemoved) RequestDevicePower(want);
  return DefaultPower(I);
}

NTSTATUS KPnpDevice::SetDevicePower(KIrp I) {
  DEVICE_POWER_STATE d = I.PowerStateSetting().DeviceState;
  if (d != PowerDeviceD0) {
    ReportNewDevicePowerState(d);
    return DefaultPower(I);
  }
  // Powering up: the stack below first, then this device.
  NTSTATUS s = ForwardAndWait(I);
  if (NT_SUCCESS(s)) ReportNewDevicePowerState(PowerDeviceD0);
  PoStartNextPowerIrp(I);
  I.Complete(s);
  if (NT_SUCCESS(s)) DispatchHeld();
  return s;
}

VOID KPnpDevice::OnPowerRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK Status) {
  auto* wait = static_cast<PowerRequestWait*>(Context);
  wait->status = Status->Status;
  wait->done.Set();
}

NTSTATUS KPnpDevice::RequestDevicePower(DEVICE_POWER_STATE State) {
  PowerRequestWait wait;
  wait.status = STATUS_SUCCESS;
  POWER_STATE ps;
  ps.DeviceState = State;
  NTSTATUS s = PoRequestPowerIrp(m_pPdo, IRP_MN_SET_POWER, ps, OnPowerRequestComplete, &wait, NULL);
  if (s != STATUS_PENDING) return s;
  wait.done.Wait();
  return wait.status;
}

// A request reached the device below D0: power it up before the request goes on. One power-up
// at a time; the others wait for it and find the device at D0.
VOID KPnpDevice::PowerUp() {
  if (CurrentDevicePowerState() == PowerDeviceD0) return;
  m_PowerUpLock.Wait();
  if (CurrentDevicePowerState() != PowerDeviceD0) RequestDevicePower(PowerDeviceD0);
  m_PowerUpLock.Set();
}

// The framework device: PnP requests turned into the driver's callbacks (start into
// prepare-hardware, stop and removal into queue suspend and purge, removal into deletion of the
// device with its children), PnP capabilities, device interfaces, power-policy settings and file
// objects.
#include "fx.h"

namespace fx {
namespace {

NTSTATUS signal_event(PDEVICE_OBJECT device_object, PIRP irp, PVOID context) {
  (void)device_object;
  (void)irp;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits for the drivers below; the IRP is ours again afterwards.
NTSTATUS forward_and_wait(Device* d, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(d->lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

NTSTATUS complete_irp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS pass_down(Device* d, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(d->lower, irp);
}

std::vector<IoTarget*> targets_of(Device* d) {
  std::lock_guard<std::mutex> l(d->mu);
  return d->targets;
}

NTSTATUS start_device(Device* d) {
  bool restart = d->state.load() == PnpState::kStopped;
  NTSTATUS status = STATUS_SUCCESS;
  if (d->pnp.EvtDevicePrepareHardware != nullptr) {
    status = d->pnp.EvtDevicePrepareHardware(handle<WDFDEVICE>(d), nullptr, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  if (d->pnp.EvtDeviceD0Entry != nullptr) {
    status = d->pnp.EvtDeviceD0Entry(handle<WDFDEVICE>(d), restart ? WdfPowerDeviceD3 : WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) return status;
  }
  if (restart) {
    for (IoTarget* t : targets_of(d)) t->start();
  }
  set_interfaces_state(d, TRUE);
  d->state.store(PnpState::kStarted);
  if (restart && d->default_queue != nullptr) d->default_queue->resume();
  return STATUS_SUCCESS;
}

void leave_d0(Device* d) {
  if (d->pnp.EvtDeviceD0Exit != nullptr) d->pnp.EvtDeviceD0Exit(handle<WDFDEVICE>(d), WdfPowerDeviceD3);
  if (d->pnp.EvtDeviceReleaseHardware != nullptr) d->pnp.EvtDeviceReleaseHardware(handle<WDFDEVICE>(d), nullptr);
}

void stop_device(Device* d) {
  if (d->default_queue != nullptr) d->default_queue->stop_and_suspend();
  set_interfaces_state(d, FALSE);
  for (IoTarget* t : targets_of(d)) t->stop(WdfIoTargetCancelSentIo);
  leave_d0(d);
  d->state.store(PnpState::kStopped);
}

void surprise_removal(Device* d) {
  PnpState was = d->state.exchange(PnpState::kSurpriseRemoved);
  set_interfaces_state(d, FALSE);
  if (d->default_queue != nullptr) d->default_queue->purge();
  if (d->pnp.EvtDeviceSurpriseRemoval != nullptr) d->pnp.EvtDeviceSurpriseRemoval(handle<WDFDEVICE>(d));
  if (was == PnpState::kStarted) leave_d0(d);
}

NTSTATUS remove_device(Device* d, PIRP irp) {
  PnpState was = d->state.exchange(PnpState::kRemoved);
  if (was != PnpState::kSurpriseRemoved) {
    set_interfaces_state(d, FALSE);
    if (d->default_queue != nullptr) d->default_queue->purge();
  }
  for (IoTarget* t : targets_of(d)) t->close_for_removal();
  if (was == PnpState::kStarted) leave_d0(d);
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = pass_down(d, irp);
  destroy_removed_device(d);
  return status;
}

void apply_capabilities(Device* d, PDEVICE_CAPABILITIES caps) {
  if (!d->caps_set) return;
  const WDF_DEVICE_PNP_CAPABILITIES& c = d->caps;
#define ZQ_FX_APPLY(field) \
  if (c.field != WdfUseDefault) caps->field = c.field == WdfTrue ? 1 : 0
  ZQ_FX_APPLY(LockSupported);
  ZQ_FX_APPLY(EjectSupported);
  ZQ_FX_APPLY(Removable);
  ZQ_FX_APPLY(DockDevice);
  ZQ_FX_APPLY(UniqueID);
  ZQ_FX_APPLY(SilentInstall);
  ZQ_FX_APPLY(SurpriseRemovalOK);
  ZQ_FX_APPLY(HardwareDisabled);
  ZQ_FX_APPLY(NoDisplayInUI);
#undef ZQ_FX_APPLY
  if (c.Address != ULONG(-1)) caps->Address = c.Address;
  if (c.UINumber != ULONG(-1)) caps->UINumber = c.UINumber;
}

}  // namespace

Device* device_of(PDEVICE_OBJECT fdo) {
  if (fdo == nullptr || fdo->DeviceExtension == nullptr) return nullptr;
  return *static_cast<Device**>(fdo->DeviceExtension);
}

void set_interfaces_state(Device* d, BOOLEAN enable) {
  for (DeviceInterfaceEntry& e : d->interfaces) IoSetDeviceInterfaceState(&e.link, enable);
}

void Device::on_delete() {
  for (DeviceInterfaceEntry& e : interfaces) RtlFreeUnicodeString(&e.link);
  interfaces.clear();
}

NTSTATUS dispatch_pnp(Device* d, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->MinorFunction) {
  case IRP_MN_START_DEVICE:
    status = forward_and_wait(d, irp);
    if (NT_SUCCESS(status)) status = start_device(d);
    return complete_irp(irp, status);
  case IRP_MN_QUERY_STOP_DEVICE:
  case IRP_MN_QUERY_REMOVE_DEVICE:
    irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(d, irp);
  case IRP_MN_CANCEL_STOP_DEVICE:
  case IRP_MN_CANCEL_REMOVE_DEVICE:
    status = forward_and_wait(d, irp);
    return complete_irp(irp, status);
  case IRP_MN_STOP_DEVICE:
    stop_device(d);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(d, irp);
  case IRP_MN_SURPRISE_REMOVAL:
    surprise_removal(d);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(d, irp);
  case IRP_MN_REMOVE_DEVICE:
    return remove_device(d, irp);
  case IRP_MN_QUERY_CAPABILITIES:
    status = forward_and_wait(d, irp);
    if (NT_SUCCESS(status) && stack->Parameters.DeviceCapabilities.Capabilities != nullptr) {
      apply_capabilities(d, stack->Parameters.DeviceCapabilities.Capabilities);
    }
    return complete_irp(irp, status);
  default:
    return pass_down(d, irp);
  }
}

}  // namespace fx

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceWdmGetDeviceObject", fx::Kind::kDevice);
  return d != nullptr ? d->fdo : nullptr;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceWdmGetAttachedDevice", fx::Kind::kDevice);
  return d != nullptr ? d->lower : nullptr;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceWdmGetPhysicalDevice", fx::Kind::kDevice);
  return d != nullptr ? d->pdo : nullptr;
}

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceGetDefaultQueue", fx::Kind::kDevice);
  return d != nullptr ? fx::handle<WDFQUEUE>(d->default_queue) : nullptr;
}

extern "C" VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceSetPnpCapabilities", fx::Kind::kDevice);
  if (d == nullptr || PnpCapabilities == nullptr) return;
  if (PnpCapabilities->Size != sizeof(WDF_DEVICE_PNP_CAPABILITIES)) {
    fx::fault("WdfDeviceSetPnpCapabilities: bad Size %u", PnpCapabilities->Size);
    return;
  }
  d->caps = *PnpCapabilities;
  d->caps_set = true;
}

extern "C" NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, CONST GUID* InterfaceClassGUID,
                                                   PCUNICODE_STRING ReferenceString) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceCreateDeviceInterface", fx::Kind::kDevice);
  if (d == nullptr || InterfaceClassGUID == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kDeviceCreateDeviceInterface);
  if (!NT_SUCCESS(status)) return status;
  fx::DeviceInterfaceEntry e{};
  e.guid = *InterfaceClassGUID;
  status = IoRegisterDeviceInterface(d->pdo, InterfaceClassGUID, const_cast<PUNICODE_STRING>(ReferenceString), &e.link);
  if (!NT_SUCCESS(status)) return status;
  d->interfaces.push_back(e);
  if (d->state.load() == fx::PnpState::kStarted) IoSetDeviceInterfaceState(&d->interfaces.back().link, TRUE);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceAssignS0IdleSettings", fx::Kind::kDevice);
  if (d == nullptr || Settings == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kDeviceAssignS0IdleSettings);
  if (!NT_SUCCESS(status)) return status;
  if (Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!d->power_policy_owner) return STATUS_INVALID_DEVICE_REQUEST;
  if (Settings->IdleCaps == IdleCapsInvalid || Settings->IdleCaps > IdleUsbSelectiveSuspend) {
    return STATUS_INVALID_PARAMETER;
  }
  d->idle = *Settings;
  d->idle_assigned = true;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings) {
  fx::Device* d = fx::get<fx::Device>(Device, "WdfDeviceAssignSxWakeSettings", fx::Kind::kDevice);
  if (d == nullptr || Settings == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kDeviceAssignSxWakeSettings);
  if (!NT_SUCCESS(status)) return status;
  if (Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!d->power_policy_owner) return STATUS_INVALID_DEVICE_REQUEST;
  d->wake = *Settings;
  d->wake_assigned = true;
  return STATUS_SUCCESS;
}

// -----------------------------------------------------------------------------------------------
// File objects

extern "C" PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject) {
  fx::FileObject* f = fx::get<fx::FileObject>(FileObject, "WdfFileObjectGetFileName", fx::Kind::kFileObject);
  if (f == nullptr || f->wdm == nullptr || KeGetCurrentIrql() > PASSIVE_LEVEL) return nullptr;
  return &f->wdm->FileName;
}

extern "C" PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject) {
  fx::FileObject* f = fx::get<fx::FileObject>(FileObject, "WdfFileObjectWdmGetFileObject", fx::Kind::kFileObject);
  return f != nullptr ? f->wdm : nullptr;
}

extern "C" WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
  fx::FileObject* f = fx::get<fx::FileObject>(FileObject, "WdfFileObjectGetDevice", fx::Kind::kFileObject);
  return f != nullptr ? fx::handle<WDFDEVICE>(f->device) : nullptr;
}

// -----------------------------------------------------------------------------------------------
// What tests read

namespace sim {
namespace kmdf {

void* device_of(PDEVICE_OBJECT fdo) {
  if (fdo == nullptr || fdo->DriverObject == nullptr) return nullptr;
  fx::Driver* driver = fx::the_driver();
  if (driver == nullptr || fdo->DriverObject != driver->wdm) return nullptr;
  return fx::device_of(fdo);
}

std::vector<void*> file_objects(void* wdf_device) {
  std::vector<void*> out;
  fx::Device* d = fx::get<fx::Device>(wdf_device, "sim::kmdf::file_objects", fx::Kind::kDevice);
  if (d == nullptr) return out;
  std::lock_guard<std::mutex> l(d->mu);
  for (auto& f : d->files) out.push_back(f.second);
  return out;
}

bool pipe_unchecked(void* wdf_usb_pipe) {
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(wdf_usb_pipe, "sim::kmdf::pipe_unchecked", fx::Kind::kUsbPipe);
  return p != nullptr && p->no_max_packet_size_check;
}

PowerPolicy power_policy(void* wdf_device) {
  PowerPolicy out;
  fx::Device* d = fx::get<fx::Device>(wdf_device, "sim::kmdf::power_policy", fx::Kind::kDevice);
  if (d == nullptr) return out;
  out.idle_assigned = d->idle_assigned;
  out.idle_caps = d->idle.IdleCaps;
  out.idle_dx_state = d->idle.DxState;
  out.idle_timeout_ms = d->idle.IdleTimeout;
  out.idle_user_control = d->idle.UserControlOfIdleSettings;
  out.idle_enabled = d->idle.Enabled;
  out.idle_power_up_on_system_wake = d->idle.PowerUpIdleDeviceOnSystemWake;
  out.wake_assigned = d->wake_assigned;
  out.wake_dx_state = d->wake.DxState;
  out.wake_user_control = d->wake.UserControlOfWakeSettings;
  out.wake_enabled = d->wake.Enabled;
  return out;
}

}  // namespace kmdf
}  // namespace sim

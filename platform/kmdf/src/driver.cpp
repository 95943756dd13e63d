// The framework's WDM glue: WdfDriverCreate takes over the driver object (its dispatch table,
// AddDevice and unload), AddDevice runs the driver's device-add callback with a device init, and
// every IRP is turned into framework callbacks here and in device.cpp / queue.cpp.
#include "fx.h"

namespace fx {
namespace {

// Read without a lock by the dispatch, AddDevice and unload routines and by the Wdf calls, so it
// is atomic. It is null until WdfDriverCreate succeeds and again after unload.
std::atomic<Driver*> g_driver{nullptr};

}  // namespace

Driver* the_driver() { return g_driver.load(); }
void set_the_driver(Driver* driver) { g_driver.store(driver); }

}  // namespace fx

// What a device-add callback fills before WdfDeviceCreate.
struct WDFDEVICE_INIT {
  PDEVICE_OBJECT pdo = nullptr;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG file_config{};
  bool has_file_config = false;
  WDF_OBJECT_ATTRIBUTES file_attributes{};
  bool has_file_attributes = false;
  WDF_OBJECT_ATTRIBUTES request_attributes{};
  bool has_request_attributes = false;
  WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
  BOOLEAN exclusive = FALSE;
  BOOLEAN power_policy_owner = TRUE;
  // WdfDeviceCreate nulls the callback's own init pointer, so this is how add_device learns which
  // device to finish or, when the add fails, to destroy.
  fx::Device* created = nullptr;  // the device WdfDeviceCreate made from this init
};

namespace fx {
namespace {

// Returns the status it stored, so a dispatch routine can complete and return in one statement.
// The value comes from the argument because the IRP may be gone once IoCompleteRequest has been
// called.
NTSTATUS complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Tears down a device whose add failed after WdfDeviceCreate, or that has been removed.
void destroy_device(Device* d) {
  // The device objects are read out first, since delete_object may free d. Detaching comes before
  // IoDeleteDevice, and lower is null when the attach in WdfDeviceCreate failed.
  PDEVICE_OBJECT fdo = d->fdo;
  PDEVICE_OBJECT lower = d->lower;
  delete_object(d);
  if (lower != nullptr) IoDetachDevice(lower);
  if (fdo != nullptr) IoDeleteDevice(fdo);
}

NTSTATUS dispatch_create(Device* d, PIRP irp) {
  PnpState state = d->state.load();
  if (state == PnpState::kSurpriseRemoved || state == PnpState::kRemoved) {
    return complete_irp(irp, STATUS_DELETE_PENDING);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  FileObject* fo = nullptr;
  NTSTATUS status = create(d->has_file_attributes ? &d->file_attributes : nullptr, d, &fo);
  if (!NT_SUCCESS(status)) return complete_irp(irp, status);
  fo->device = d;
  fo->wdm = stack->FileObject;
  Request* r = nullptr;
  status = make_delivered(d, irp, &r);
  if (!NT_SUCCESS(status)) {
    // No request points at the file object yet, so it has to be deleted here. The IRP is not
    // marked pending either, so it can be completed and its status returned directly.
    delete_object(fo);
    return complete_irp(irp, status);
  }
  r->create_file = fo;
  // Marked before the callback runs, because the callback may complete the request, and with it
  // the IRP, before it returns. Once marked, the routine has to return STATUS_PENDING whatever the
  // outcome of the open.
  IoMarkIrpPending(irp);
  if (d->has_file_config && d->file_config.EvtDeviceFileCreate != nullptr) {
    d->file_config.EvtDeviceFileCreate(handle<WDFDEVICE>(d), handle<WDFREQUEST>(r), handle<WDFFILEOBJECT>(fo));
  } else {
    complete_delivered(r, STATUS_SUCCESS, 0);
  }
  return STATUS_PENDING;
}

FileObject* file_of(Device* d, PFILE_OBJECT wdm) {
  std::lock_guard<std::mutex> l(d->mu);
  auto it = d->files.find(wdm);
  return it != d->files.end() ? it->second : nullptr;
}

// Cleanup only informs the driver and keeps the file object, as the close is still to come; close
// also takes it out of the map and deletes it. A WDM file object that is not in the map still gets
// STATUS_SUCCESS, without callbacks.
NTSTATUS dispatch_cleanup_close(Device* d, PIRP irp, bool close) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  FileObject* fo = file_of(d, stack->FileObject);
  if (fo != nullptr) {
    if (!close && d->has_file_config && d->file_config.EvtFileCleanup != nullptr) {
      d->file_config.EvtFileCleanup(handle<WDFFILEOBJECT>(fo));
    }
    if (close) {
      if (d->has_file_config && d->file_config.EvtFileClose != nullptr) {
        d->file_config.EvtFileClose(handle<WDFFILEOBJECT>(fo));
      }
      {
        // The entry goes before the object does, so file_of cannot hand out a deleted pointer. The
        // lock covers only the erase, because delete_object runs the driver's cleanup and destroy
        // callbacks.
        std::lock_guard<std::mutex> l(d->mu);
        d->files.erase(stack->FileObject);
      }
      delete_object(fo);
    }
  }
  return complete_irp(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_io(Device* d, PIRP irp) {
  if (d->default_queue == nullptr) return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST);
  Request* r = nullptr;
  NTSTATUS status = make_delivered(d, irp, &r);
  if (!NT_SUCCESS(status)) return complete_irp(irp, status);
  // The request may be completed before the queue's dispatch returns, so the mark has to come
  // first, and neither irp nor r is used afterwards.
  IoMarkIrpPending(irp);
  d->default_queue->dispatch(r);
  return STATUS_PENDING;
}

NTSTATUS dispatch(PDEVICE_OBJECT device_object, PIRP irp) {
  Device* d = device_of(device_object);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (d == nullptr) return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (stack->MajorFunction) {
  case IRP_MJ_PNP:
    return dispatch_pnp(d, irp);
  case IRP_MJ_POWER:
    // No power states of its own: the bus driver below answers.
    PoStartNextPowerIrp(irp);
    // Skipping hands this driver's stack location to the lower driver, so no completion routine
    // may be set here and the lower driver's status is returned as it is.
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(d->lower, irp);
  case IRP_MJ_SYSTEM_CONTROL:
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->lower, irp);
  case IRP_MJ_CREATE:
    return dispatch_create(d, irp);
  case IRP_MJ_CLEANUP:
    return dispatch_cleanup_close(d, irp, false);
  case IRP_MJ_CLOSE:
    return dispatch_cleanup_close(d, irp, true);
  case IRP_MJ_READ:
  case IRP_MJ_WRITE:
  case IRP_MJ_DEVICE_CONTROL:
  case IRP_MJ_INTERNAL_DEVICE_CONTROL:
    return dispatch_io(d, irp);
  default:
    return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS add_device(PDRIVER_OBJECT driver_object, PDEVICE_OBJECT pdo) {
  (void)driver_object;
  Driver* driver = the_driver();
  if (driver == nullptr || driver->config.EvtDriverDeviceAdd == nullptr) return STATUS_SUCCESS;
  WDFDEVICE_INIT init;
  init.pdo = pdo;
  NTSTATUS status = driver->config.EvtDriverDeviceAdd(handle<WDFDRIVER>(driver), &init);
  if (!NT_SUCCESS(status)) {
    // The callback can fail after WdfDeviceCreate made the device, and WdfDeviceCreate itself can
    // fail after recording it, so the teardown looks at init.created and not at the status alone.
    if (init.created != nullptr) destroy_device(init.created);
    return status;
  }
  if (init.created == nullptr) return STATUS_SUCCESS;
  // The I/O manager refuses opens while this flag is set, and for a device made in AddDevice the
  // driver has to clear it. That waits until the callback has finished setting up the device.
  init.created->fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

void unload(PDRIVER_OBJECT driver_object) {
  (void)driver_object;
  Driver* driver = the_driver();
  if (driver == nullptr) return;
  // The driver's callback runs while its object is still valid. Deleting the object then takes
  // along what is still parented to it, such as memory and locks created without a parent of their
  // own.
  if (driver->config.EvtDriverUnload != nullptr) driver->config.EvtDriverUnload(handle<WDFDRIVER>(driver));
  delete_object(driver);
  set_the_driver(nullptr);
}

}  // namespace

void destroy_removed_device(Device* d) { destroy_device(d); }

}  // namespace fx

extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                    WDFDRIVER* Driver) {
  (void)RegistryPath;
  if (Driver != nullptr) *Driver = nullptr;
  if (DriverObject == nullptr || DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kDriverCreate);
  if (!NT_SUCCESS(status)) return status;
  if (fx::the_driver() != nullptr) {
    fx::fault("WdfDriverCreate: the driver has been created already");
    return STATUS_INVALID_DEVICE_STATE;
  }
  fx::Driver* d = nullptr;
  status = fx::create(DriverAttributes, nullptr, &d);
  if (!NT_SUCCESS(status)) return status;
  d->wdm = DriverObject;
  d->config = *DriverConfig;
  d->pool_tag = DriverConfig->DriverPoolTag;
  fx::set_the_driver(d);
  // IRP_MJ_MAXIMUM_FUNCTION is the last valid index and not a count, hence the <=. Majors that
  // dispatch has no case for are failed there.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) DriverObject->MajorFunction[i] = fx::dispatch;
  DriverObject->DriverExtension->AddDevice = fx::add_device;
  DriverObject->DriverUnload = fx::unload;
  if (Driver != nullptr) *Driver = fx::handle<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

extern "C" WDFDRIVER WdfGetDriver(void) { return fx::handle<WDFDRIVER>(fx::the_driver()); }

extern "C" PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
  fx::Driver* d = fx::get<fx::Driver>(Driver, "WdfDriverWdmGetDriverObject", fx::Kind::kDriver);
  return d != nullptr ? d->wdm : nullptr;
}

// -----------------------------------------------------------------------------------------------
// Device init and creation

extern "C" VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                       PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
  if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr) return;
  if (PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
    fx::fault("WdfDeviceInitSetPnpPowerEventCallbacks: bad Size %u", PnpPowerEventCallbacks->Size);
    return;
  }
  DeviceInit->pnp = *PnpPowerEventCallbacks;
}

extern "C" VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit,
                                                  PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
  if (DeviceInit == nullptr || RequestAttributes == nullptr) return;
  DeviceInit->request_attributes = *RequestAttributes;
  DeviceInit->has_request_attributes = true;
}

extern "C" VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                                 PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
  if (DeviceInit == nullptr || FileObjectConfig == nullptr) return;
  DeviceInit->file_config = *FileObjectConfig;
  DeviceInit->has_file_config = true;
  // The attributes' Size is not checked here but in allocate, when dispatch_create makes a file
  // object, so a wrong one shows up as a failing open.
  if (FileObjectAttributes != nullptr) {
    DeviceInit->file_attributes = *FileObjectAttributes;
    DeviceInit->has_file_attributes = true;
  }
}

extern "C" VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
  if (DeviceInit != nullptr) DeviceInit->io_type = IoType;
}

extern "C" VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
  if (DeviceInit != nullptr) DeviceInit->exclusive = IsExclusive;
}

extern "C" VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner) {
  if (DeviceInit != nullptr) DeviceInit->power_policy_owner = IsPowerPolicyOwner;
}

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                    WDFDEVICE* Device) {
  if (Device != nullptr) *Device = nullptr;
  if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) return STATUS_INVALID_PARAMETER;
  PWDFDEVICE_INIT init = *DeviceInit;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kDeviceCreate);
  if (!NT_SUCCESS(status)) return status;
  fx::Driver* driver = fx::the_driver();
  if (driver == nullptr) return STATUS_INVALID_DEVICE_STATE;

  PDEVICE_OBJECT fdo = nullptr;
  // The device extension holds a single pointer, to the fx::Device, which lives in a pool block of
  // its own.
  status = IoCreateDevice(driver->wdm, sizeof(fx::Device*), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                          init->exclusive, &fdo);
  if (!NT_SUCCESS(status)) return status;
  fx::Device* d = nullptr;
  status = fx::create(DeviceAttributes, driver, &d);
  if (!NT_SUCCESS(status)) {
    // init->created is not set yet, so add_device would not find this device object and it has to
    // be deleted here.
    IoDeleteDevice(fdo);
    return status;
  }
  *static_cast<fx::Device**>(fdo->DeviceExtension) = d;
  d->fdo = fdo;
  d->pdo = init->pdo;
  d->pnp = init->pnp;
  d->file_config = init->file_config;
  d->has_file_config = init->has_file_config;
  d->file_attributes = init->file_attributes;
  d->has_file_attributes = init->has_file_attributes;
  d->request_attributes = init->request_attributes;
  d->has_request_attributes = init->has_request_attributes;
  d->io_type = init->io_type;
  d->power_policy_owner = init->power_policy_owner != FALSE;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&d->caps);
  // From here on a failed add is undone by add_device. The caller's init pointer is nulled as
  // well, so a second WdfDeviceCreate with it gets STATUS_INVALID_PARAMETER.
  init->created = d;
  *DeviceInit = nullptr;

  d->lower = IoAttachDeviceToDeviceStack(fdo, init->pdo);
  if (d->lower == nullptr) return STATUS_NO_SUCH_DEVICE;  // the add's failure path deletes the device
  fdo->Flags |= init->io_type == WdfDeviceIoDirect     ? DO_DIRECT_IO
                : init->io_type == WdfDeviceIoBuffered ? DO_BUFFERED_IO
                                                       : 0;
  fdo->Flags |= d->lower->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);
  // Inrush and pagable exclude each other, so pagable is added only when the device below did not
  // pass on inrush. If it has neither flag, this device ends up with DO_POWER_PAGABLE.
  if ((fdo->Flags & DO_POWER_INRUSH) == 0) fdo->Flags |= DO_POWER_PAGABLE;
  *Device = fx::handle<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

// The driver class: what ZQ_USB_R does at load, and AddDevice.
#include "BoxDriver.h"

#include "BoxDevice.h"

// Every allocation of the driver and of the library on its behalf: the bytes W, d, m and a blank.
POOLTAG DefaultPoolTag("Wdm ");

DECLARE_DRIVER_CLASS(BoxDriver, NULL)

NTSTATUS BoxDriver::DriverEntry(PUNICODE_STRING RegistryPath) {
  KRegistryKey Params(RegistryPath, L"Parameters", KEY_READ);
  if (NT_SUCCESS(Params.LastError())) {
    ULONG value;
    if (NT_SUCCESS(Params.QueryValue(L"BreakOnEntry", &value))) break_on_entry = value;
  }
  unit_number = 0;
  return STATUS_SUCCESS;
}

NTSTATUS BoxDriver::AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) {
  BoxDevice* device = new (NonPagedPool) BoxDevice(PhysicalDeviceObject, unit_number);
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = device->ConstructorStatus();
  if (!NT_SUCCESS(status)) {
    delete device;
    return status;
  }
  unit_number++;
  device->ReportNewDevicePowerState(PowerDeviceD0);
  return status;
}

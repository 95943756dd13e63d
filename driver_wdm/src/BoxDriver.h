// ZQ_USB_R: the WDM edition of the voice-box driver, on the driver class library.
#pragma once

#include <vdw.h>

class BoxDriver : public KDriver {
 public:
  NTSTATUS DriverEntry(PUNICODE_STRING RegistryPath) override;
  NTSTATUS AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) override;

  ULONG unit_number;     // number given to the next device; +1 for every device added, never less
  ULONG break_on_entry;  // the registry value "BreakOnEntry" (0 when absent); nothing depends on it
};

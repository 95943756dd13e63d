// The device-control interface shared with the WDM edition.
#include "Private.h"

VOID ZqUsb_EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                              size_t InputBufferLength, ULONG IoControlCode) {
  UNREFERENCED_PARAMETER(Queue);
  UNREFERENCED_PARAMETER(OutputBufferLength);
  UNREFERENCED_PARAMETER(InputBufferLength);
  UNREFERENCED_PARAMETER(IoControlCode);
  // The control codes and their handlers are not in this driver yet: every code is refused.
  WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}

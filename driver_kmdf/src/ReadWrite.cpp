// The record (read) and play (write) streams.
#include "Private.h"

VOID ZqUsb_EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
  UNREFERENCED_PARAMETER(Queue);
  UNREFERENCED_PARAMETER(Length);
  // The record stream is not in this driver yet: reads are refused.
  WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}

VOID ZqUsb_EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
  UNREFERENCED_PARAMETER(Queue);
  UNREFERENCED_PARAMETER(Length);
  // The play stream is not in this driver yet: writes are refused.
  WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}

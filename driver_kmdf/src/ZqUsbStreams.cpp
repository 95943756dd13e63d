// Placeholders of the stream entry points: the record and play paths are not in this driver
// yet, so starting or stopping a stream is refused as an unsupported request and touches no
// stream state. The stream implementation replaces this file.
#include "ZqUsbStreams.h"

NTSTATUS ZqUsbStartRecordStream(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request) {
  UNREFERENCED_PARAMETER(DeviceContext);
  UNREFERENCED_PARAMETER(Request);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS ZqUsbStopRecordStream(PDEVICE_CONTEXT DeviceContext) {
  UNREFERENCED_PARAMETER(DeviceContext);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS ZqUsbStartPlayStream(PDEVICE_CONTEXT DeviceContext, WDFREQUEST Request) {
  UNREFERENCED_PARAMETER(DeviceContext);
  UNREFERENCED_PARAMETER(Request);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS ZqUsbStopPlayStream(PDEVICE_CONTEXT DeviceContext) {
  UNREFERENCED_PARAMETER(DeviceContext);
  return STATUS_INVALID_DEVICE_REQUEST;
}

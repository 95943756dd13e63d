// Port and pipe resets. They run at passive level from the default queue's device-control
// callback, which blocks on the synchronous resets.
#include "ZqUsbReset.h"

VOID StopAllPipes(PDEVICE_CONTEXT DeviceContext) {
  UCHAR count;
  UCHAR i;
  WDFUSBPIPE pipe;

  count = DeviceContext->NumberConfiguredPipes;
  for (i = 0; i < count; i++) {
    pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->UsbInterface, i, NULL);
    if (pipe != NULL) {
      WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipe), WdfIoTargetCancelSentIo);
    }
  }
}

VOID StartAllPipes(PDEVICE_CONTEXT DeviceContext) {
  NTSTATUS status;
  UCHAR count;
  UCHAR i;
  WDFUSBPIPE pipe;

  count = DeviceContext->NumberConfiguredPipes;
  for (i = 0; i < count; i++) {
    pipe = WdfUsbInterfaceGetConfiguredPipe(DeviceContext->UsbInterface, i, NULL);
    if (pipe == NULL) {
      continue;
    }
    status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipe));
    if (!NT_SUCCESS(status)) {
      ZqUsb_KdPrint(ZQUSB_TRACE_ERROR, ("StartAllPipes - failed pipe #%d\n", i));
    }
  }
}

NTSTATUS ResetDevice(WDFDEVICE Device) {
  PDEVICE_CONTEXT pDeviceContext;
  NTSTATUS status;

  ZqUsb_KdPrint(ZQUSB_TRACE_INFO, ("ResetDevice - begins\n"));

  pDeviceContext = GetDeviceContext(Device);

  // The port reset cancels what the pipes have in flight anyway; stopping them first keeps new
  // transfers from racing the reset.
  StopAllPipes(pDeviceContext);

  status = WdfUsbTargetDeviceIsConnectedSynchronous(pDeviceContext->WdfUsbTargetDevice);
  if (NT_SUCCESS(status)) {
    status = WdfUsbTargetDeviceResetPortSynchronously(pDeviceContext->WdfUsbTargetDevice);
  }

  StartAllPipes(pDeviceContext);

  ZqUsb_KdPrint(ZQUSB_TRACE_INFO, ("ResetDevice - ends\n"));
  return status;
}

NTSTATUS ResetPipe(WDFUSBPIPE Pipe) {
  NTSTATUS status;

  status = WdfUsbTargetPipeResetSynchronously(Pipe, WDF_NO_HANDLE, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsb_KdPrint(ZQUSB_TRACE_ERROR, ("ResetPipe - failed\n"));
    return status;
  }

  ZqUsb_KdPrint(ZQUSB_TRACE_INFO, ("ResetPipe - success\n"));
  return STATUS_SUCCESS;
}

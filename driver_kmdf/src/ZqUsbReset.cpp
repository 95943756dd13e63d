// Port and pipe resets. They run at passive level from the default queue's device-control
// callback, which blocks on the synchronous resets.
#include "ZqUsbReset.h"

#include "ZqUsbIso.h"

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
      ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("StartAllPipes - failed pipe #%d\n", i));
    }
  }
}

NTSTATUS ResetDevice(WDFDEVICE Device) {
  PDEVICE_CONTEXT pDeviceContext;
  NTSTATUS status;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ResetDevice - begins\n"));

  pDeviceContext = GetDeviceContext(Device);

  // The streams end before their pipes stop: a transfer that completes while the pipes are being
  // stopped is then released instead of being sent again to a stopped pipe, to go out after the
  // reset beside a stream that no longer counts it.
  ZqUsbEndStreamForReset(pDeviceContext, ZQUSB_RECORD_PIPE);
  ZqUsbEndStreamForReset(pDeviceContext, ZQUSB_PLAY_PIPE);

  // The port reset cancels what the pipes have in flight anyway; stopping them first keeps new
  // transfers from racing the reset.
  StopAllPipes(pDeviceContext);

  status = WdfUsbTargetDeviceIsConnectedSynchronous(pDeviceContext->WdfUsbTargetDevice);
  if (NT_SUCCESS(status)) {
    status = WdfUsbTargetDeviceResetPortSynchronously(pDeviceContext->WdfUsbTargetDevice);
  }

  StartAllPipes(pDeviceContext);

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ResetDevice - ends\n"));
  return status;
}

NTSTATUS ResetPipe(PDEVICE_CONTEXT DeviceContext, WDFUSBPIPE Pipe, UCHAR PipeIndex) {
  NTSTATUS status;
  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(Pipe);

  // A stream running on the pipe would send its transfers again as fast as the reset cancels
  // them: it ends first, and the pipe stays stopped while it is reset.
  ZqUsbEndStreamForReset(DeviceContext, PipeIndex);
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  status = WdfUsbTargetPipeResetSynchronously(Pipe, WDF_NO_HANDLE, NULL);
  if (!NT_SUCCESS(WdfIoTargetStart(target))) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("ResetPipe - failed to start pipe #%d\n", (int)PipeIndex));
  }
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("ResetPipe - failed\n"));
    return status;
  }

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ResetPipe - success\n"));
  return STATUS_SUCCESS;
}

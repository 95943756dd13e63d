// The device-control interface of ZqUsb: the default queue's device-control callback and one
// handler per control code.
//
// Most codes are one vendor control transfer on the default pipe, sent synchronously with a
// 50 ms time-out; the box's reply bytes go to the caller unchanged. The handlers run one at a
// time at passive level (the queue's synchronization scope) and every request is completed
// before the callback returns, so nothing is ever pending here.
//
// All codes are METHOD_BUFFERED: input and output are one system buffer, so every handler has
// read what it needs from the input before the transfer writes the output.
//
// The stream completion routines set device_moved and clear recording and playing on other
// processors; the handlers read those flags with acquire order.
#include "Private.h"
#include "ZqUsbIoctl.h"
#include "ZqUsbReset.h"
#include "ZqUsbStreams.h"

// Time-out of every vendor request: 50 ms, relative (-500000 units of 100 ns).
#define ZQUSB_CONTROL_TIMEOUT WDF_REL_TIMEOUT_IN_MS(50)

// READ_EEPROM's reply lands here first: the flag byte and at most 8 data bytes.
#define ZQUSB_EEPROM_REPLY_BYTES 12

// One vendor-request code of the simple kind: a selector byte or nothing as input, a reply of a
// fixed length or none.
typedef struct _ZQUSB_VENDOR_CODE {
  PCSTR HandlerName;      // names the handler in the traces
  UCHAR Request;          // bRequest
  BOOLEAN DeviceToHost;   // IN: the reply lands in the output buffer
  BOOLEAN TakesSelector;  // wValue is input byte 0 (at least 1 input byte)
  ULONG ReplyLength;      // IN: the data stage and the output's minimum
} ZQUSB_VENDOR_CODE;

// Sends one vendor request to the device recipient, wIndex 0; the framework sets wLength to
// the data stage's length. *BytesTransferred is 0 when the transfer fails.
static NTSTATUS ZqUsbSendVendorRequest(PDEVICE_CONTEXT DeviceContext, BOOLEAN DeviceToHost, UCHAR Request, USHORT Value,
                                       PVOID Buffer, ULONG Length, PULONG BytesTransferred) {
  WDF_USB_CONTROL_SETUP_PACKET controlSetupPacket;
  WDF_REQUEST_SEND_OPTIONS sendOptions;
  WDF_MEMORY_DESCRIPTOR memoryDescriptor;
  PWDF_MEMORY_DESCRIPTOR dataStage = NULL;

  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&controlSetupPacket,
                                           DeviceToHost ? BmRequestDeviceToHost : BmRequestHostToDevice,
                                           BmRequestToDevice, Request, Value, 0);

  WDF_REQUEST_SEND_OPTIONS_INIT(&sendOptions, WDF_REQUEST_SEND_OPTION_TIMEOUT);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&sendOptions, ZQUSB_CONTROL_TIMEOUT);

  if (Length != 0) {
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memoryDescriptor, Buffer, Length);
    dataStage = &memoryDescriptor;
  }

  *BytesTransferred = 0;
  return WdfUsbTargetDeviceSendControlTransferSynchronously(
      DeviceContext->WdfUsbTargetDevice, WDF_NO_HANDLE, &sendOptions, &controlSetupPacket, dataStage, BytesTransferred);
}

// The handler of every simple vendor-request code.
static NTSTATUS ZqUsbVendorCodeHandler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information,
                                       const ZQUSB_VENDOR_CODE* Code) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  PVOID outBuffer = NULL;
  USHORT value = 0;
  ULONG bytesTransferred = 0;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering %s\n ", Code->HandlerName));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));

  if (Code->TakesSelector) {
    status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_SELECTOR_BYTES, (PVOID*)&inBuffer, NULL);
    if (!NT_SUCCESS(status)) {
      ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s: User's input buffer is too small for this IOCTL.\n", Code->HandlerName));
      *Information = 0;
      return status;
    }
    value = inBuffer[0];
  }

  if (Code->DeviceToHost) {
    status = WdfRequestRetrieveOutputBuffer(Request, Code->ReplyLength, &outBuffer, NULL);
    if (!NT_SUCCESS(status)) {
      ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s: User's output buffer is too small for this IOCTL.\n", Code->HandlerName));
      *Information = 0;
      return status;
    }
  }

  status = ZqUsbSendVendorRequest(pDevContext, Code->DeviceToHost, Code->Request, value, outBuffer,
                                  Code->DeviceToHost ? Code->ReplyLength : 0, &bytesTransferred);
  *Information = bytesTransferred;
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s: Failed to SendControlTransfer. status = 0x%x \n", Code->HandlerName, status));
    *Information = 0;
  }
  return status;
}

// ---- vendor requests ------------------------------------------------------------------------

static NTSTATUS ZQ_USB_R_IOCTL_GET_DTMF_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_GET_DTMF_Handler", ZQ_USB_R_REQUEST_GET_DTMF, TRUE, TRUE,
                                         ZQ_USB_R_DTMF_REPORT_BYTES};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

// GET_FSK has trace texts of its own.
static NTSTATUS ZQ_USB_R_IOCTL_GET_FSK_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  PVOID outBuffer = NULL;
  USHORT value;
  ULONG bytesTransferred = 0;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_GET_FSK_Handler\n "));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));

  status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_SELECTOR_BYTES, (PVOID*)&inBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_GET_FSK_Handler: User's input buffer is too small for "
                                    "this IOCTL. status=0x%X\n",
                                    status));
    *Information = 0;
    return status;
  }
  value = inBuffer[0];

  status = WdfRequestRetrieveOutputBuffer(Request, ZQ_USB_R_FSK_REPORT_BYTES, &outBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_GET_FSK_Handler: User's output buffer is too small for this IOCTL.\n"));
    *Information = 0;
    return status;
  }

  status = ZqUsbSendVendorRequest(pDevContext, TRUE, ZQ_USB_R_REQUEST_GET_FSK, value, outBuffer,
                                  ZQ_USB_R_FSK_REPORT_BYTES, &bytesTransferred);
  *Information = bytesTransferred;
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_GET_FSK_Handler: Failed to get FSK. status = 0x%x \n", status));
    *Information = 0;
  }
  return status;
}

static NTSTATUS ZQ_USB_R_IOCTL_OFFHOOK_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_OFFHOOK_Handler", ZQ_USB_R_REQUEST_OFFHOOK, FALSE, TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_ONHOOK_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_ONHOOK_Handler", ZQ_USB_R_REQUEST_ONHOOK, FALSE, TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_READ_STATUS_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_READ_STATUS_Handler", ZQ_USB_R_REQUEST_READ_STATUS, TRUE,
                                         FALSE, ZQ_USB_R_WORD_BYTES};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler", ZQ_USB_R_REQUEST_GET_SHK2SHK1, TRUE,
                                         FALSE, ZQ_USB_R_WORD_BYTES};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_STOP_FSK_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_STOP_FSK_Handler", ZQ_USB_R_REQUEST_STOP_FSK, FALSE, TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_START_FSK_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_START_FSK_Handler", ZQ_USB_R_REQUEST_START_FSK, FALSE, TRUE,
                                         0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler", ZQ_USB_R_REQUEST_GET_BOARD_CODE, TRUE,
                                         FALSE, ZQ_USB_R_BOARD_BYTES};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler", ZQ_USB_R_REQUEST_GET_BOARD_TYPE, TRUE,
                                         FALSE, ZQ_USB_R_BOARD_BYTES};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_SWITCH_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_SWITCH_Handler", ZQ_USB_R_REQUEST_SWITCH, FALSE, TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler", ZQ_USB_R_REQUEST_ENABLE_DTMF, FALSE,
                                         TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler", ZQ_USB_R_REQUEST_DISABLE_DTMF, FALSE,
                                         TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_ENABLE_TONE_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_ENABLE_TONE_Handler", ZQ_USB_R_REQUEST_ENABLE_TONE, FALSE,
                                         TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_DISABLE_TONE_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_DISABLE_TONE_Handler", ZQ_USB_R_REQUEST_DISABLE_TONE, FALSE,
                                         TRUE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

// Input: address (bytes 0-1), count (byte 2), then the data. Its header check and its length
// trace carry the handler's older name, COPY_TO_DSP.
static NTSTATUS ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  size_t inLength = 0;
  USHORT address;
  ULONG count;
  ULONG bytesTransferred = 0;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler\n "));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_EEPROM_HEADER_BYTES, (PVOID*)&inBuffer, &inLength);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_COPY_TO_DSP_Handler: User's input buffer is too small for this IOCTL.\n"));
    return status;
  }
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_COPY_TO_DSP_Handler: ucInputLen = %d.\n", (int)inLength));

  address = (USHORT)(inBuffer[0] | (inBuffer[1] << 8));
  count = inBuffer[2];
  if (count > ZQ_USB_R_EEPROM_MAX_COUNT) {
    count = ZQ_USB_R_EEPROM_MAX_COUNT;
  }

  status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_EEPROM_HEADER_BYTES + count, (PVOID*)&inBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler: User's input buffer is too small for this IOCTL.\n"));
    return status;
  }

  status = ZqUsbSendVendorRequest(pDevContext, FALSE, ZQ_USB_R_REQUEST_WRITE_EEPROM, address,
                                  inBuffer + ZQ_USB_R_EEPROM_HEADER_BYTES, count, &bytesTransferred);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler: Failed to SendControlTransfer. status = 0x%x \n", status));
  }
  return status;
}

// Input: address (bytes 0-1), count (byte 2). The box answers a flag byte and then the data;
// the caller gets the data only.
static NTSTATUS ZQ_USB_R_IOCTL_READ_EEPROM_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  PUCHAR outBuffer = NULL;
  USHORT address;
  ULONG count;
  ULONG bytesTransferred = 0;
  ULONG dataBytes;
  UCHAR reply[ZQUSB_EEPROM_REPLY_BYTES];

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_READ_EEPROM_Handler\n "));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_EEPROM_HEADER_BYTES, (PVOID*)&inBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: User's input buffer is too small for this IOCTL.\n"));
    return status;
  }
  address = (USHORT)(inBuffer[0] | (inBuffer[1] << 8));
  count = inBuffer[2];
  ZqUsbKdPrint(ZQUSB_TRACE_INFO,
               ("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: usAddr = %x, ucLen = %d.\n", address, (int)count));

  if (count > ZQ_USB_R_EEPROM_MAX_COUNT) {
    count = ZQ_USB_R_EEPROM_MAX_COUNT;
  }

  // A count of 0 needs no output at all; the framework refuses an empty output buffer even
  // with a minimum of 0.
  if (count != 0) {
    status = WdfRequestRetrieveOutputBuffer(Request, count, (PVOID*)&outBuffer, NULL);
    if (!NT_SUCCESS(status)) {
      ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                   ("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: User's output buffer is too small for this IOCTL.\n"));
      return status;
    }
  }

  status = ZqUsbSendVendorRequest(pDevContext, TRUE, ZQ_USB_R_REQUEST_READ_EEPROM, address, reply, count + 1,
                                  &bytesTransferred);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_READ_EEPROM_Handler: Failed to SendControlTransfer. status = 0x%x \n", status));
    return status;
  }

  // Byte 0 is the box's flag, not looked at here. The stack never reports more than the
  // count + 1 bytes asked for; the bound keeps the copy inside the output whatever it reports.
  if (bytesTransferred > 0) {
    dataBytes = bytesTransferred - 1;
    if (dataBytes > count) {
      dataBytes = count;
    }
    if (dataBytes != 0) {
      RtlCopyMemory(outBuffer, reply + 1, dataBytes);
    }
    *Information = dataBytes;
  }
  return status;
}

static NTSTATUS ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler", ZQ_USB_R_REQUEST_ENABLE_AUTO_RESET,
                                         FALSE, FALSE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

static NTSTATUS ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  static const ZQUSB_VENDOR_CODE code = {"ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler",
                                         ZQ_USB_R_REQUEST_DISABLE_AUTO_RESET, FALSE, FALSE, 0};
  return ZqUsbVendorCodeHandler(Queue, Request, Information, &code);
}

// The box is told of the reset only once its port has been reset; a failed port reset tells it
// nothing.
static NTSTATUS ZQ_USB_R_IOCTL_RESET_USB_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  ULONG bytesTransferred = 0;

  UNREFERENCED_PARAMETER(Request);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_RESET_USB_Handler\n "));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  status = ResetDevice(WdfIoQueueGetDevice(Queue));
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_RESET_USB_Handler: ResetDevice Error.\n"));
    return status;
  }

  status = ZqUsbSendVendorRequest(pDevContext, FALSE, ZQ_USB_R_REQUEST_RESET_USB, 0, NULL, 0, &bytesTransferred);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_RESET_USB_Handler: Failed to SendControlTransfer. status = 0x%x \n", status));
  }
  return status;
}

// ---- codes the driver answers itself ---------------------------------------------------------

static NTSTATUS ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor;
  PVOID outBuffer = NULL;
  ULONG totalLength;

  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  configurationDescriptor = pDevContext->UsbConfigurationDescriptor;
  if (configurationDescriptor == NULL) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  totalLength = configurationDescriptor->wTotalLength;

  status = WdfRequestRetrieveOutputBuffer(Request, totalLength, &outBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfRequestRetrieveInputBuffer failed\n"));
    return status;
  }

  RtlCopyMemory(outBuffer, configurationDescriptor, totalLength);
  *Information = totalLength;
  return STATUS_SUCCESS;
}

static NTSTATUS ZQ_USB_R_IOCTL_RESET_DEVICE_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  UNREFERENCED_PARAMETER(Request);
  *Information = 0;
  return ResetDevice(WdfIoQueueGetDevice(Queue));
}

// The pipe is the one named when the handle was opened, as the current configuration has it.
static NTSTATUS ZQ_USB_R_IOCTL_RESET_PIPE_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  WDFFILEOBJECT fileObject;
  PFILE_CONTEXT pFileContext;
  PDEVICE_CONTEXT pDevContext;
  WDFUSBPIPE pipe;

  *Information = 0;
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));

  fileObject = WdfRequestGetFileObject(Request);
  if (fileObject == NULL) {
    return STATUS_INVALID_PARAMETER;
  }
  pFileContext = GetFileContext(fileObject);
  if (pFileContext == NULL || !pFileContext->HasPipe) {
    return STATUS_INVALID_PARAMETER;
  }
  pipe = ZqUsbPipeOfFile(pDevContext, pFileContext);
  if (pipe == NULL) {
    return STATUS_INVALID_DEVICE_STATE;  // the configuration no longer has that pipe
  }
  return ResetPipe(pDevContext, pipe, pFileContext->PipeIndex);
}

static NTSTATUS ZQ_USB_R_IOCTL_START_RECORD_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  PDEVICE_CONTEXT pDevContext;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_START_RECORD_Handler.\n"));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  // The dispatcher checked for a gone box already; a stream completion may have found it
  // gone since.
  if (ZqUsbGetFlag(pDevContext->device_moved)) {
    return STATUS_DEVICE_REMOVED;
  }
  if (ZqUsbGetFlag(pDevContext->recording)) {
    return STATUS_DEVICE_BUSY;
  }
  return ZqUsbStartRecordStream(pDevContext, Request);
}

static NTSTATUS ZQ_USB_R_IOCTL_START_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  PDEVICE_CONTEXT pDevContext;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_START_PLAY_Handler.\n"));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  if (ZqUsbGetFlag(pDevContext->device_moved)) {
    return STATUS_DEVICE_REMOVED;
  }
  if (ZqUsbGetFlag(pDevContext->playing)) {
    return STATUS_DEVICE_BUSY;
  }
  return ZqUsbStartPlayStream(pDevContext, Request);
}

static NTSTATUS ZQ_USB_R_IOCTL_STOP_RECORD_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  UNREFERENCED_PARAMETER(Request);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_STOP_RECORD_Handler.\n"));
  *Information = 0;
  return ZqUsbStopRecordStream(GetDeviceContext(WdfIoQueueGetDevice(Queue)));
}

static NTSTATUS ZQ_USB_R_IOCTL_STOP_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  UNREFERENCED_PARAMETER(Request);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n"));
  *Information = 0;
  return ZqUsbStopPlayStream(GetDeviceContext(WdfIoQueueGetDevice(Queue)));
}

static NTSTATUS ZQ_USB_R_IOCTL_GET_VERSION_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PUCHAR outBuffer = NULL;

  UNREFERENCED_PARAMETER(Queue);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_GET_VERSION_Handler\n "));
  *Information = 0;

  status = WdfRequestRetrieveOutputBuffer(Request, ZQ_USB_R_VERSION_BYTES, (PVOID*)&outBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_GET_VERSION_Handler: User's output buffer is too small for this IOCTL.\n"));
    return status;
  }
  outBuffer[0] = ZQ_USB_R_KMDF_VERSION;
  *Information = ZQ_USB_R_VERSION_BYTES;
  return STATUS_SUCCESS;
}

// Byte 0 names the play channel: 0 is channel 0, any other value channel 1.
static NTSTATUS ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler.\n"));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_SELECTOR_BYTES, (PVOID*)&inBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler: User's input buffer is too "
                                    "small for this IOCTL.\n"));
    return status;
  }

  if (inBuffer[0] == 0) {
    pDevContext->channel0_play = 1;
    pDevContext->m_pWriteFifo0->Reset();
  } else {
    pDevContext->channel1_play = 1;
    pDevContext->m_pWriteFifo1->Reset();
  }
  return STATUS_SUCCESS;
}

// Its traces carry the STOP_PLAY name.
static NTSTATUS ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n"));
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_SELECTOR_BYTES, (PVOID*)&inBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_STOP_PLAY_Handler: User's input buffer is too small for this IOCTL.\n"));
    return status;
  }

  if (inBuffer[0] == 0) {
    pDevContext->channel0_play = 0;
    pDevContext->m_pWriteFifo0->Reset();
  } else {
    pDevContext->channel1_play = 0;
    pDevContext->m_pWriteFifo1->Reset();
  }
  return STATUS_SUCCESS;
}

// ---- the default queue's device-control callback ---------------------------------------------

VOID ZqUsb_EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                              ULONG IoControlCode) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  ULONG information = 0;

  UNREFERENCED_PARAMETER(OutputBufferLength);
  UNREFERENCED_PARAMETER(InputBufferLength);

  // This one line goes out whatever the trace level, and without the prefix.
  DbgPrint("Entered ZqUsb_DispatchDevCtrl\n");

  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  if (ZqUsbGetFlag(pDevContext->device_moved)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("ZqUsb_EvtIoDeviceControl: The Device is moved! \n"));
    WdfRequestCompleteWithInformation(Request, STATUS_UNSUCCESSFUL, 0);
    return;
  }

  switch (IoControlCode) {
    case ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR:
      status = ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_RESET_DEVICE:
      status = ZQ_USB_R_IOCTL_RESET_DEVICE_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_RESET_PIPE:
      status = ZQ_USB_R_IOCTL_RESET_PIPE_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_GET_DTMF:
      status = ZQ_USB_R_IOCTL_GET_DTMF_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_GET_FSK:
      status = ZQ_USB_R_IOCTL_GET_FSK_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_OFFHOOK:
      status = ZQ_USB_R_IOCTL_OFFHOOK_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_ONHOOK:
      status = ZQ_USB_R_IOCTL_ONHOOK_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_START_RECORD:
      status = ZQ_USB_R_IOCTL_START_RECORD_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_START_PLAY:
      status = ZQ_USB_R_IOCTL_START_PLAY_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_STOP_RECORD:
      status = ZQ_USB_R_IOCTL_STOP_RECORD_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_STOP_PLAY:
      status = ZQ_USB_R_IOCTL_STOP_PLAY_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_READ_STATUS:
      status = ZQ_USB_R_IOCTL_READ_STATUS_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_GET_SHK2SHK1:
      status = ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_STOP_FSK:
      status = ZQ_USB_R_IOCTL_STOP_FSK_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_START_FSK:
      status = ZQ_USB_R_IOCTL_START_FSK_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_GET_BOARD_CODE:
      status = ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_GET_BOARD_TYPE:
      status = ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_SWITCH:
      status = ZQ_USB_R_IOCTL_SWITCH_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_ENABLE_DTMF:
      status = ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_DISABLE_DTMF:
      status = ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_ENABLE_TONE:
      status = ZQ_USB_R_IOCTL_ENABLE_TONE_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_DISABLE_TONE:
      status = ZQ_USB_R_IOCTL_DISABLE_TONE_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_WRITE_EEPROM:
      status = ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_READ_EEPROM:
      status = ZQ_USB_R_IOCTL_READ_EEPROM_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_GET_VERSION:
      status = ZQ_USB_R_IOCTL_GET_VERSION_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_CHANNEL_START_PLAY:
      status = ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY:
      status = ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET:
      status = ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET:
      status = ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler(Queue, Request, &information);
      break;
    case ZQ_USB_R_IOCTL_RESET_USB:
      status = ZQ_USB_R_IOCTL_RESET_USB_Handler(Queue, Request, &information);
      break;
    default:
      // Among them the codes that only the WDM edition answers (0x222001, 0x222006,
      // 0x222010, 0x222014, 0x222034 to 0x222044).
      status = STATUS_INVALID_DEVICE_REQUEST;
      information = 0;
      break;
  }

  WdfRequestCompleteWithInformation(Request, status, information);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Exit ZqUsb_DispatchDevCtrl\n"));
}

// Vendor requests to the box on its default pipe: the sender, the handler of the plain
// vendor-request codes, and the two EEPROM codes, whose input carries an address and a count.
//
// The handlers run one at a time at passive level from the device-control callback, which has
// printed the code's entry text already; each is told its row of the control-code table and
// sends the request that row names. All codes are METHOD_BUFFERED, so a handler reads what it
// needs from the input before the transfer writes the output.
#include "ZqUsbVendor.h"

#include "ZqUsbIoctl.h"

// Time-out of every vendor request: 50 ms, relative (-500000 units of 100 ns).
#define ZQUSB_CONTROL_TIMEOUT WDF_REL_TIMEOUT_IN_MS(50)

// READ_EEPROM's reply lands here first: the flag byte and at most 8 data bytes.
#define ZQUSB_EEPROM_REPLY_BYTES 12

NTSTATUS ZqUsbSendVendorRequest(PDEVICE_CONTEXT DeviceContext, ZQUSB_TRANSFER Transfer, UCHAR Request, USHORT Value,
                                PVOID Buffer, ULONG Length, PULONG BytesTransferred) {
  WDF_USB_CONTROL_SETUP_PACKET controlSetupPacket;
  WDF_REQUEST_SEND_OPTIONS sendOptions;
  WDF_MEMORY_DESCRIPTOR memoryDescriptor;
  PWDF_MEMORY_DESCRIPTOR dataStage = NULL;

  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&controlSetupPacket,
                                           Transfer == ZqUsbTransferIn ? BmRequestDeviceToHost : BmRequestHostToDevice,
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

NTSTATUS ZqUsbVendorCodeHandler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  PVOID outBuffer = NULL;
  USHORT value = 0;
  ULONG replyLength = 0;
  ULONG bytesTransferred = 0;

  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  if (Code->Value == ZqUsbValueSelector) {
    status = WdfRequestRetrieveInputBuffer(Request, ZQ_USB_R_SELECTOR_BYTES, (PVOID*)&inBuffer, NULL);
    if (!NT_SUCCESS(status)) {
      ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s: User's input buffer is too small for this IOCTL.\n", Code->HandlerName));
      return status;
    }
    value = inBuffer[0];
  }

  if (Code->Transfer == ZqUsbTransferIn) {
    replyLength = Code->ReplyLength;
    status = WdfRequestRetrieveOutputBuffer(Request, replyLength, &outBuffer, NULL);
    if (!NT_SUCCESS(status)) {
      ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s: User's output buffer is too small for this IOCTL.\n", Code->HandlerName));
      return status;
    }
  }

  status = ZqUsbSendVendorRequest(pDevContext, Code->Transfer, Code->Request, value, outBuffer, replyLength,
                                  &bytesTransferred);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s: Failed to SendControlTransfer. status = 0x%x \n", Code->HandlerName, status));
    return status;
  }
  *Information = bytesTransferred;
  return status;
}

// Input: address (bytes 0-1), count (byte 2), then the data. Its header check and its length
// trace carry the handler's older name, COPY_TO_DSP.
NTSTATUS ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                             PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  size_t inLength = 0;
  USHORT address;
  ULONG count;
  ULONG bytesTransferred = 0;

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

  // Information stays 0 whether the box took the bytes or not.
  status = ZqUsbSendVendorRequest(pDevContext, Code->Transfer, Code->Request, address,
                                  inBuffer + ZQ_USB_R_EEPROM_HEADER_BYTES, count, &bytesTransferred);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler: Failed to SendControlTransfer. status = 0x%x \n", status));
  }
  return status;
}

// Input: address (bytes 0-1), count (byte 2). The box answers a flag byte and then the data;
// the caller gets the data only.
NTSTATUS ZQ_USB_R_IOCTL_READ_EEPROM_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                            PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  PUCHAR outBuffer = NULL;
  USHORT address;
  ULONG count;
  ULONG bytesTransferred = 0;
  ULONG dataBytes;
  UCHAR reply[ZQUSB_EEPROM_REPLY_BYTES];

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

  status =
      ZqUsbSendVendorRequest(pDevContext, Code->Transfer, Code->Request, address, reply, count + 1, &bytesTransferred);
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

// Vendor requests to the box: a row of the control-code table (ZqUsbIoctl.cpp), the sender of
// one vendor control transfer, the handler every plain vendor-request code shares, and the
// EEPROM handlers.
#pragma once

#include "Private.h"

// Which way a code's vendor request goes, if the code sends one.
typedef enum _ZQUSB_TRANSFER {
  ZqUsbNoTransfer,   // the driver answers the code itself
  ZqUsbTransferOut,  // host to device
  ZqUsbTransferIn,   // device to host: the reply lands in the output buffer
} ZQUSB_TRANSFER;

// Where a vendor request's wValue comes from.
typedef enum _ZQUSB_VALUE {
  ZqUsbValueZero,      // 0
  ZqUsbValueSelector,  // input byte 0, zero-extended: the code needs at least 1 input byte
  ZqUsbValueAddress,   // the EEPROM address, input bytes 0-1
} ZQUSB_VALUE;

typedef struct _ZQUSB_CONTROL_CODE ZQUSB_CONTROL_CODE;

// A code's handler: the status the request completes with, and in *Information its count.
typedef NTSTATUS ZQUSB_CODE_HANDLER(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                    PULONG Information);

// One control code: what the dispatcher looks up, what the handler is told.
struct _ZQUSB_CONTROL_CODE {
  ULONG IoControlCode;
  ZQUSB_CODE_HANDLER* Handler;
  PCSTR EntryText;          // printed as the handler begins; NULL for none
  PCSTR HandlerName;        // names the handler in its other traces
  ZQUSB_TRANSFER Transfer;  // the vendor request, if any: its direction,
  UCHAR Request;            // bRequest,
  ZQUSB_VALUE Value;        // wValue,
  ULONG ReplyLength;        // and for IN the data stage's length, the output's minimum
};

// Sends one vendor request to the device recipient, wIndex 0, synchronously with the 50 ms
// time-out; the framework sets wLength to the data stage's length (Length, 0 for none).
// *BytesTransferred is 0 when the transfer fails.
NTSTATUS ZqUsbSendVendorRequest(PDEVICE_CONTEXT DeviceContext, ZQUSB_TRANSFER Transfer, UCHAR Request, USHORT Value,
                                PVOID Buffer, ULONG Length, PULONG BytesTransferred);

// The handler of every code that is its row's vendor request alone: the selector from the input
// when the row takes one, the reply of the row's length into the output for IN.
ZQUSB_CODE_HANDLER ZqUsbVendorCodeHandler;

ZQUSB_CODE_HANDLER ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler;
ZQUSB_CODE_HANDLER ZQ_USB_R_IOCTL_READ_EEPROM_Handler;

// The device-control interface of ZqUsb: the table of control codes, which is the protocol as
// this driver answers it, the default queue's device-control callback that looks a code up in
// it, and the handlers of the codes that are not a vendor request alone or not one at all
// (ZqUsbVendor.cpp has the vendor-request sender and the EEPROM handlers).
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
#include "ZqUsbVendor.h"

// ---- codes that are their vendor request alone -----------------------------------------------

// Each code keeps a routine of its own name, as the traces and a debugger's stack show it; these
// send their row's vendor request and do nothing else.
#define ZQUSB_VENDOR_CODE_HANDLER(name)                                                              \
  static NTSTATUS name##_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code, \
                                 PULONG Information) {                                               \
    return ZqUsbVendorCodeHandler(Queue, Request, Code, Information);                                \
  }

ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_GET_DTMF)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_OFFHOOK)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_ONHOOK)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_READ_STATUS)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_GET_SHK2SHK1)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_STOP_FSK)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_START_FSK)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_GET_BOARD_CODE)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_GET_BOARD_TYPE)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_SWITCH)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_ENABLE_DTMF)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_DISABLE_DTMF)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_ENABLE_TONE)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_DISABLE_TONE)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET)
ZQUSB_VENDOR_CODE_HANDLER(ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET)

// ---- codes with more to them ---------------------------------------------------------------

// GET_FSK has trace texts of its own.
static NTSTATUS ZQ_USB_R_IOCTL_GET_FSK_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                               PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;
  PVOID outBuffer = NULL;
  USHORT value;
  ULONG bytesTransferred = 0;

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

  status = WdfRequestRetrieveOutputBuffer(Request, Code->ReplyLength, &outBuffer, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_GET_FSK_Handler: User's output buffer is too small for this IOCTL.\n"));
    *Information = 0;
    return status;
  }

  status = ZqUsbSendVendorRequest(pDevContext, Code->Transfer, Code->Request, value, outBuffer, Code->ReplyLength,
                                  &bytesTransferred);
  *Information = bytesTransferred;
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_GET_FSK_Handler: Failed to get FSK. status = 0x%x \n", status));
    *Information = 0;
  }
  return status;
}

// The box is told of the reset only once its port has been reset; a failed port reset tells it
// nothing.
static NTSTATUS ZQ_USB_R_IOCTL_RESET_USB_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                 PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  ULONG bytesTransferred = 0;

  UNREFERENCED_PARAMETER(Request);
  pDevContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
  *Information = 0;

  status = ResetDevice(WdfIoQueueGetDevice(Queue));
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZQ_USB_R_IOCTL_RESET_USB_Handler: ResetDevice Error.\n"));
    return status;
  }

  status = ZqUsbSendVendorRequest(pDevContext, Code->Transfer, Code->Request, 0, NULL, 0, &bytesTransferred);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_INFO,
                 ("ZQ_USB_R_IOCTL_RESET_USB_Handler: Failed to SendControlTransfer. status = 0x%x \n", status));
  }
  return status;
}

// ---- codes the driver answers itself ---------------------------------------------------------

static NTSTATUS ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR_Handler(WDFQUEUE Queue, WDFREQUEST Request,
                                                             const ZQUSB_CONTROL_CODE* Code, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor;
  PVOID outBuffer = NULL;
  ULONG totalLength;

  UNREFERENCED_PARAMETER(Code);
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

static NTSTATUS ZQ_USB_R_IOCTL_RESET_DEVICE_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                    PULONG Information) {
  UNREFERENCED_PARAMETER(Code);
  UNREFERENCED_PARAMETER(Request);
  *Information = 0;
  return ResetDevice(WdfIoQueueGetDevice(Queue));
}

// The pipe is the one named when the handle was opened, as the current configuration has it.
static NTSTATUS ZQ_USB_R_IOCTL_RESET_PIPE_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                  PULONG Information) {
  WDFFILEOBJECT fileObject;
  PFILE_CONTEXT pFileContext;
  PDEVICE_CONTEXT pDevContext;
  WDFUSBPIPE pipe;

  UNREFERENCED_PARAMETER(Code);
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

static NTSTATUS ZQ_USB_R_IOCTL_START_RECORD_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                    PULONG Information) {
  PDEVICE_CONTEXT pDevContext;

  UNREFERENCED_PARAMETER(Code);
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

static NTSTATUS ZQ_USB_R_IOCTL_START_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                  PULONG Information) {
  PDEVICE_CONTEXT pDevContext;

  UNREFERENCED_PARAMETER(Code);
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

static NTSTATUS ZQ_USB_R_IOCTL_STOP_RECORD_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                   PULONG Information) {
  UNREFERENCED_PARAMETER(Code);
  UNREFERENCED_PARAMETER(Request);
  *Information = 0;
  return ZqUsbStopRecordStream(GetDeviceContext(WdfIoQueueGetDevice(Queue)));
}

static NTSTATUS ZQ_USB_R_IOCTL_STOP_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                 PULONG Information) {
  UNREFERENCED_PARAMETER(Code);
  UNREFERENCED_PARAMETER(Request);
  *Information = 0;
  return ZqUsbStopPlayStream(GetDeviceContext(WdfIoQueueGetDevice(Queue)));
}

static NTSTATUS ZQ_USB_R_IOCTL_GET_VERSION_Handler(WDFQUEUE Queue, WDFREQUEST Request, const ZQUSB_CONTROL_CODE* Code,
                                                   PULONG Information) {
  NTSTATUS status;
  PUCHAR outBuffer = NULL;

  UNREFERENCED_PARAMETER(Code);
  UNREFERENCED_PARAMETER(Queue);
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
static NTSTATUS ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request,
                                                          const ZQUSB_CONTROL_CODE* Code, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;

  UNREFERENCED_PARAMETER(Code);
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
static NTSTATUS ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY_Handler(WDFQUEUE Queue, WDFREQUEST Request,
                                                         const ZQUSB_CONTROL_CODE* Code, PULONG Information) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  PUCHAR inBuffer = NULL;

  UNREFERENCED_PARAMETER(Code);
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

// ---- the control codes ------------------------------------------------------------------------

// Every code the driver answers, in the order of their numbers: its handler, the handler's entry
// text and the name its other traces give it, and the vendor request it sends the box (direction,
// bRequest, where wValue comes from, the reply's length). A code not here is refused. Among those
// not here are the ones that only the WDM edition answers (0x222001, 0x222006, 0x222010,
// 0x222014, 0x222034 to 0x222044).
// clang-format off
static const ZQUSB_CONTROL_CODE ZqUsbControlCodes[] = {
    {ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR, ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR_Handler,
     NULL, "ZQ_USB_R_IOCTL_GET_CONFIG_DESCRIPTOR_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_RESET_DEVICE, ZQ_USB_R_IOCTL_RESET_DEVICE_Handler,
     NULL, "ZQ_USB_R_IOCTL_RESET_DEVICE_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_RESET_PIPE, ZQ_USB_R_IOCTL_RESET_PIPE_Handler,
     NULL, "ZQ_USB_R_IOCTL_RESET_PIPE_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_GET_DTMF, ZQ_USB_R_IOCTL_GET_DTMF_Handler,
     "Entering ZQ_USB_R_IOCTL_GET_DTMF_Handler\n ", "ZQ_USB_R_IOCTL_GET_DTMF_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_GET_DTMF, ZqUsbValueSelector, ZQ_USB_R_DTMF_REPORT_BYTES},
    {ZQ_USB_R_IOCTL_GET_FSK, ZQ_USB_R_IOCTL_GET_FSK_Handler,
     "Entering ZQ_USB_R_IOCTL_GET_FSK_Handler\n ", "ZQ_USB_R_IOCTL_GET_FSK_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_GET_FSK, ZqUsbValueSelector, ZQ_USB_R_FSK_REPORT_BYTES},
    {ZQ_USB_R_IOCTL_OFFHOOK, ZQ_USB_R_IOCTL_OFFHOOK_Handler,
     "Entering ZQ_USB_R_IOCTL_OFFHOOK_Handler\n ", "ZQ_USB_R_IOCTL_OFFHOOK_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_OFFHOOK, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_ONHOOK, ZQ_USB_R_IOCTL_ONHOOK_Handler,
     "Entering ZQ_USB_R_IOCTL_ONHOOK_Handler\n ", "ZQ_USB_R_IOCTL_ONHOOK_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_ONHOOK, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_START_RECORD, ZQ_USB_R_IOCTL_START_RECORD_Handler,
     "Entering ZQ_USB_R_IOCTL_START_RECORD_Handler.\n", "ZQ_USB_R_IOCTL_START_RECORD_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_START_PLAY, ZQ_USB_R_IOCTL_START_PLAY_Handler,
     "Entering ZQ_USB_R_IOCTL_START_PLAY_Handler.\n", "ZQ_USB_R_IOCTL_START_PLAY_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_STOP_RECORD, ZQ_USB_R_IOCTL_STOP_RECORD_Handler,
     "Entering ZQ_USB_R_IOCTL_STOP_RECORD_Handler.\n", "ZQ_USB_R_IOCTL_STOP_RECORD_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_STOP_PLAY, ZQ_USB_R_IOCTL_STOP_PLAY_Handler,
     "Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n", "ZQ_USB_R_IOCTL_STOP_PLAY_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_READ_STATUS, ZQ_USB_R_IOCTL_READ_STATUS_Handler,
     "Entering ZQ_USB_R_IOCTL_READ_STATUS_Handler\n ", "ZQ_USB_R_IOCTL_READ_STATUS_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_READ_STATUS, ZqUsbValueZero, ZQ_USB_R_WORD_BYTES},
    {ZQ_USB_R_IOCTL_GET_SHK2SHK1, ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler,
     "Entering ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler\n ", "ZQ_USB_R_IOCTL_GET_SHK2SHK1_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_GET_SHK2SHK1, ZqUsbValueZero, ZQ_USB_R_WORD_BYTES},
    {ZQ_USB_R_IOCTL_STOP_FSK, ZQ_USB_R_IOCTL_STOP_FSK_Handler,
     "Entering ZQ_USB_R_IOCTL_STOP_FSK_Handler\n ", "ZQ_USB_R_IOCTL_STOP_FSK_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_STOP_FSK, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_START_FSK, ZQ_USB_R_IOCTL_START_FSK_Handler,
     "Entering ZQ_USB_R_IOCTL_START_FSK_Handler\n ", "ZQ_USB_R_IOCTL_START_FSK_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_START_FSK, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_GET_BOARD_CODE, ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler,
     "Entering ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler\n ", "ZQ_USB_R_IOCTL_GET_BOARD_CODE_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_GET_BOARD_CODE, ZqUsbValueZero, ZQ_USB_R_BOARD_BYTES},
    {ZQ_USB_R_IOCTL_GET_BOARD_TYPE, ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler,
     "Entering ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler\n ", "ZQ_USB_R_IOCTL_GET_BOARD_TYPE_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_GET_BOARD_TYPE, ZqUsbValueZero, ZQ_USB_R_BOARD_BYTES},
    {ZQ_USB_R_IOCTL_SWITCH, ZQ_USB_R_IOCTL_SWITCH_Handler,
     "Entering ZQ_USB_R_IOCTL_SWITCH_Handler\n ", "ZQ_USB_R_IOCTL_SWITCH_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_SWITCH, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_ENABLE_DTMF, ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler,
     "Entering ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler\n ", "ZQ_USB_R_IOCTL_ENABLE_DTMF_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_ENABLE_DTMF, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_DISABLE_DTMF, ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler,
     "Entering ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler\n ", "ZQ_USB_R_IOCTL_DISABLE_DTMF_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_DISABLE_DTMF, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_ENABLE_TONE, ZQ_USB_R_IOCTL_ENABLE_TONE_Handler,
     "Entering ZQ_USB_R_IOCTL_ENABLE_TONE_Handler\n ", "ZQ_USB_R_IOCTL_ENABLE_TONE_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_ENABLE_TONE, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_DISABLE_TONE, ZQ_USB_R_IOCTL_DISABLE_TONE_Handler,
     "Entering ZQ_USB_R_IOCTL_DISABLE_TONE_Handler\n ", "ZQ_USB_R_IOCTL_DISABLE_TONE_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_DISABLE_TONE, ZqUsbValueSelector, 0},
    {ZQ_USB_R_IOCTL_WRITE_EEPROM, ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler,
     "Entering ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler\n ", "ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_WRITE_EEPROM, ZqUsbValueAddress, 0},
    {ZQ_USB_R_IOCTL_READ_EEPROM, ZQ_USB_R_IOCTL_READ_EEPROM_Handler,
     "Entering ZQ_USB_R_IOCTL_READ_EEPROM_Handler\n ", "ZQ_USB_R_IOCTL_READ_EEPROM_Handler",
     ZqUsbTransferIn, ZQ_USB_R_REQUEST_READ_EEPROM, ZqUsbValueAddress, 0},
    {ZQ_USB_R_IOCTL_GET_VERSION, ZQ_USB_R_IOCTL_GET_VERSION_Handler,
     "Entering ZQ_USB_R_IOCTL_GET_VERSION_Handler\n ", "ZQ_USB_R_IOCTL_GET_VERSION_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_CHANNEL_START_PLAY, ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler,
     "Entering ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler.\n", "ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY, ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY_Handler,
     "Entering ZQ_USB_R_IOCTL_STOP_PLAY_Handler.\n", "ZQ_USB_R_IOCTL_STOP_PLAY_Handler",
     ZqUsbNoTransfer, 0, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET, ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler,
     "Entering ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler\n ", "ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_ENABLE_AUTO_RESET, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET, ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler,
     "Entering ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler\n ", "ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_DISABLE_AUTO_RESET, ZqUsbValueZero, 0},
    {ZQ_USB_R_IOCTL_RESET_USB, ZQ_USB_R_IOCTL_RESET_USB_Handler,
     "Entering ZQ_USB_R_IOCTL_RESET_USB_Handler\n ", "ZQ_USB_R_IOCTL_RESET_USB_Handler",
     ZqUsbTransferOut, ZQ_USB_R_REQUEST_RESET_USB, ZqUsbValueZero, 0},
};
// clang-format on

static const ZQUSB_CONTROL_CODE* ZqUsbFindControlCode(ULONG IoControlCode) {
  ULONG i;

  for (i = 0; i < sizeof(ZqUsbControlCodes) / sizeof(ZqUsbControlCodes[0]); i++) {
    if (ZqUsbControlCodes[i].IoControlCode == IoControlCode) {
      return &ZqUsbControlCodes[i];
    }
  }
  return NULL;
}

// ---- the default queue's device-control callback ---------------------------------------------

VOID ZqUsb_EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                              ULONG IoControlCode) {
  NTSTATUS status;
  PDEVICE_CONTEXT pDevContext;
  const ZQUSB_CONTROL_CODE* code;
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

  code = ZqUsbFindControlCode(IoControlCode);
  if (code == NULL) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    if (code->EntryText != NULL) {
      ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("%s", code->EntryText));
    }
    status = code->Handler(Queue, Request, code, &information);
  }

  WdfRequestCompleteWithInformation(Request, status, information);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Exit ZqUsb_DispatchDevCtrl\n"));
}

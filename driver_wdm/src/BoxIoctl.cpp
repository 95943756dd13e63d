// Device control: the code table, the vendor-request sender and the handlers.
//
// Every vendor request's data stage goes through control_buffer, never the caller's buffer, and
// device-control requests run one at a time (m_ControlLock), so two of them never share it and
// two starts never run together. Input and output share the system buffer: each handler reads
// what it needs before it writes, and refuses a request whose buffers are shorter than what its
// code reads or writes (STATUS_BUFFER_TOO_SMALL, nothing sent).
#include "BoxDevice.h"

#include "ZqUsbIoctl.h"

namespace {

enum ValueKind { kValueZero, kValueByte0, kValueWord0 };

constexpr LONGLONG kVendorTimeout = -500000;  // 50 ms, relative, in 100 ns units

struct VendorWait {
  KEVENT done;
  NTSTATUS status;
};

NTSTATUS VendorRequestComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  auto* wait = static_cast<VendorWait*>(Context);
  wait->status = Irp->IoStatus.Status;
  KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

#define HANDLER(name) \
  { name, &BoxDevice::name##_Handler }
const BoxDevice::ControlCode BoxDevice::kControlCodes[] = {
    {ZQ_USB_R_IOCTL_RESERVED_800, &BoxDevice::Nothing},
    {ZQ_USB_R_IOCTL_RESERVED_801, &BoxDevice::Nothing},
    HANDLER(ZQ_USB_R_IOCTL_GET_DTMF),
    HANDLER(ZQ_USB_R_IOCTL_GET_FSK),
    HANDLER(ZQ_USB_R_IOCTL_LEGACY_804),
    {ZQ_USB_R_IOCTL_RESERVED_805, &BoxDevice::Nothing},
    HANDLER(ZQ_USB_R_IOCTL_OFFHOOK),
    HANDLER(ZQ_USB_R_IOCTL_ONHOOK),
    HANDLER(ZQ_USB_R_IOCTL_START_RECORD),
    HANDLER(ZQ_USB_R_IOCTL_START_PLAY),
    HANDLER(ZQ_USB_R_IOCTL_STOP_RECORD),
    HANDLER(ZQ_USB_R_IOCTL_STOP_PLAY),
    HANDLER(ZQ_USB_R_IOCTL_READ_STATUS),
    {ZQ_USB_R_IOCTL_RESERVED_80D, &BoxDevice::Nothing},
    {ZQ_USB_R_IOCTL_RESERVED_80E, &BoxDevice::Nothing},
    {ZQ_USB_R_IOCTL_RESERVED_80F, &BoxDevice::Nothing},
    {ZQ_USB_R_IOCTL_RESERVED_810, &BoxDevice::Nothing},
    {ZQ_USB_R_IOCTL_RESERVED_811, &BoxDevice::Nothing},
    HANDLER(ZQ_USB_R_IOCTL_GET_SHK2SHK1),
    HANDLER(ZQ_USB_R_IOCTL_STOP_FSK),
    HANDLER(ZQ_USB_R_IOCTL_START_FSK),
    HANDLER(ZQ_USB_R_IOCTL_GET_BOARD_CODE),
    HANDLER(ZQ_USB_R_IOCTL_GET_BOARD_TYPE),
    HANDLER(ZQ_USB_R_IOCTL_SWITCH),
    HANDLER(ZQ_USB_R_IOCTL_ENABLE_DTMF),
    HANDLER(ZQ_USB_R_IOCTL_DISABLE_DTMF),
    HANDLER(ZQ_USB_R_IOCTL_ENABLE_TONE),
    HANDLER(ZQ_USB_R_IOCTL_DISABLE_TONE),
    HANDLER(ZQ_USB_R_IOCTL_WRITE_EEPROM),
    HANDLER(ZQ_USB_R_IOCTL_READ_EEPROM),
    HANDLER(ZQ_USB_R_IOCTL_GET_VERSION),
    HANDLER(ZQ_USB_R_IOCTL_CHANNEL_START_PLAY),
    HANDLER(ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY),
    HANDLER(ZQ_USB_R_IOCTL_ENABLE_AUTO_RESET),
    HANDLER(ZQ_USB_R_IOCTL_DISABLE_AUTO_RESET),
    HANDLER(ZQ_USB_R_IOCTL_RESET_USB),
};
#undef HANDLER

NTSTATUS BoxDevice::DeviceControl(KIrp I) {
  ULONG code = I.IoctlCode();
  ULONG_PTR information = 0;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  for (const ControlCode& c : kControlCodes) {
    if (c.code != code) continue;
    m_ControlLock.Wait();
    status = (this->*c.handler)(I, &information);
    m_ControlLock.Set();
    break;
  }
  I.Information() = information;
  return I.PnpComplete(this, status);
}

// --- the vendor request sender

NTSTATUS BoxDevice::send_vendor_request(BOOLEAN In, UCHAR Request, USHORT Value, USHORT Length, ULONG* Moved) {
  *Moved = 0;
  if (Length > kControlBufferBytes) return STATUS_INVALID_PARAMETER;
  // An IN request that moves fewer bytes than asked (or none, cancelled) leaves zeros behind, never
  // the bytes of an earlier request.
  if (In) RtlZeroMemory(control_buffer, Length);

  // 1. the URB
  ULONG urb_size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, urb_size, DefaultPoolTag));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, urb_size);
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_ENDPOINT, urb_size,
                        In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, 0, Request, Value, 0,
                        control_buffer, NULL, Length, NULL);

  // 2. the request
  PIRP irp = IoAllocateIrp(m_Lower.StackRequirement(), FALSE);
  if (!irp) {
    ExFreePoolWithTag(urb, DefaultPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  VendorWait wait;
  KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
  wait.status = STATUS_SUCCESS;
  IoSetCompletionRoutine(irp, VendorRequestComplete, &wait, TRUE, TRUE, TRUE);

  // 3. send, wait at most 50 ms, cancel when the box does not answer
  NTSTATUS status = IoCallDriver(m_Lower.TopOfStack(), irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kVendorTimeout;
    if (KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, NULL);
      status = STATUS_TIMEOUT;
    } else {
      status = wait.status;
    }
  }

  // 4.
  IoFreeIrp(irp);
  *Moved = urb->UrbControlVendorClassRequest.TransferBufferLength;
  if (*Moved > Length) *Moved = Length;
  ExFreePoolWithTag(urb, DefaultPoolTag);
  return status;
}

// --- handler patterns

NTSTATUS BoxDevice::Nothing(KIrp, ULONG_PTR*) { return STATUS_SUCCESS; }

namespace {

// Input byte 0 or word 0 as the request's wValue; FALSE when the input is too short for it.
BOOLEAN InputValue(KIrp I, int kind, USHORT* value) {
  const UCHAR* in = static_cast<const UCHAR*>(I.IoctlBuffer());
  ULONG length = I.IoctlInputBufferSize();
  *value = 0;
  if (kind == kValueZero) return TRUE;
  ULONG need = kind == kValueByte0 ? 1 : 2;
  if (length < need || !in) return FALSE;
  *value = kind == kValueByte0 ? USHORT(in[0]) : USHORT(in[0] | in[1] << 8);
  return TRUE;
}

}  // namespace

// An IN code: the reply lands in control_buffer and is copied to the output. FixedCount: the
// information count is Length whatever the count received.
NTSTATUS BoxDevice::VendorIn(KIrp I, UCHAR Request, int ValueKind, USHORT Length, BOOLEAN FixedCount,
                             ULONG_PTR* Information) {
  USHORT value;
  if (!InputValue(I, ValueKind, &value) || I.IoctlOutputBufferSize() < Length || !I.IoctlBuffer())
    return STATUS_BUFFER_TOO_SMALL;
  ULONG moved;
  NTSTATUS status = send_vendor_request(TRUE, Request, value, Length, &moved);
  if (!NT_SUCCESS(status)) return status;
  ULONG count = FixedCount ? Length : moved;
  RtlCopyMemory(I.IoctlBuffer(), control_buffer, count);
  *Information = count;
  return status;
}

NTSTATUS BoxDevice::VendorOut(KIrp I, UCHAR Request, int ValueKind, ULONG_PTR*) {
  USHORT value;
  if (!InputValue(I, ValueKind, &value)) return STATUS_BUFFER_TOO_SMALL;
  ULONG moved;
  return send_vendor_request(FALSE, Request, value, 0, &moved);
}

#define VENDOR_IN(name, value, length, fixed)                                           \
  NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_##name##_Handler(KIrp I, ULONG_PTR* Information) { \
    return VendorIn(I, ZQ_USB_R_REQUEST_##name, value, length, fixed, Information);     \
  }
#define VENDOR_OUT(name, value)                                                         \
  NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_##name##_Handler(KIrp I, ULONG_PTR* Information) { \
    return VendorOut(I, ZQ_USB_R_REQUEST_##name, value, Information);                   \
  }

VENDOR_IN(GET_DTMF, kValueByte0, ZQ_USB_R_DTMF_REPORT_BYTES, FALSE)
VENDOR_IN(GET_FSK, kValueByte0, ZQ_USB_R_FSK_REPORT_BYTES, FALSE)
VENDOR_IN(READ_STATUS, kValueZero, ZQ_USB_R_WORD_BYTES, TRUE)
VENDOR_IN(GET_SHK2SHK1, kValueZero, ZQ_USB_R_WORD_BYTES, TRUE)
VENDOR_IN(GET_BOARD_CODE, kValueZero, ZQ_USB_R_BOARD_BYTES, TRUE)
VENDOR_IN(GET_BOARD_TYPE, kValueZero, ZQ_USB_R_BOARD_BYTES, TRUE)
VENDOR_OUT(LEGACY_804, kValueWord0)
VENDOR_OUT(OFFHOOK, kValueWord0)
VENDOR_OUT(ONHOOK, kValueWord0)
VENDOR_OUT(STOP_FSK, kValueWord0)
VENDOR_OUT(START_FSK, kValueWord0)
VENDOR_OUT(SWITCH, kValueWord0)
VENDOR_OUT(ENABLE_DTMF, kValueWord0)
VENDOR_OUT(DISABLE_DTMF, kValueWord0)
VENDOR_OUT(ENABLE_TONE, kValueWord0)
VENDOR_OUT(DISABLE_TONE, kValueWord0)
VENDOR_OUT(ENABLE_AUTO_RESET, kValueZero)
VENDOR_OUT(DISABLE_AUTO_RESET, kValueZero)
#undef VENDOR_IN
#undef VENDOR_OUT

// --- the EEPROM

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_WRITE_EEPROM_Handler(KIrp I, ULONG_PTR*) {
  const UCHAR* in = static_cast<const UCHAR*>(I.IoctlBuffer());
  ULONG length = I.IoctlInputBufferSize();
  if (!in || length < ZQ_USB_R_EEPROM_HEADER_BYTES) return STATUS_BUFFER_TOO_SMALL;
  USHORT address = USHORT(in[0] | in[1] << 8);
  ULONG n = in[2] < ZQ_USB_R_EEPROM_MAX_COUNT ? in[2] : ZQ_USB_R_EEPROM_MAX_COUNT;
  if (length < ZQ_USB_R_EEPROM_HEADER_BYTES + n) return STATUS_BUFFER_TOO_SMALL;
  RtlCopyMemory(control_buffer, in + ZQ_USB_R_EEPROM_HEADER_BYTES, n);
  ULONG moved;
  return send_vendor_request(FALSE, ZQ_USB_R_REQUEST_WRITE_EEPROM, address, USHORT(n), &moved);
}

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_READ_EEPROM_Handler(KIrp I, ULONG_PTR* Information) {
  PUCHAR buffer = static_cast<PUCHAR>(I.IoctlBuffer());
  if (!buffer || I.IoctlInputBufferSize() < ZQ_USB_R_EEPROM_HEADER_BYTES) return STATUS_BUFFER_TOO_SMALL;
  USHORT address = USHORT(buffer[0] | buffer[1] << 8);
  ULONG n = buffer[2] < ZQ_USB_R_EEPROM_MAX_COUNT ? buffer[2] : ZQ_USB_R_EEPROM_MAX_COUNT;
  if (I.IoctlOutputBufferSize() < n) return STATUS_BUFFER_TOO_SMALL;
  ULONG received;
  NTSTATUS status = send_vendor_request(TRUE, ZQ_USB_R_REQUEST_READ_EEPROM, address, USHORT(n + 1), &received);
  if (!NT_SUCCESS(status) || received == 0) return status;
  RtlCopyMemory(buffer, control_buffer + 1, received - 1);
  *Information = control_buffer[0] == ZQ_USB_R_EEPROM_READ_FLAG_OK ? received - 1 : 0;
  return status;
}

// --- answered here

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_GET_VERSION_Handler(KIrp I, ULONG_PTR* Information) {
  if (!I.IoctlBuffer() || I.IoctlOutputBufferSize() < ZQ_USB_R_VERSION_BYTES) return STATUS_BUFFER_TOO_SMALL;
  static_cast<PUCHAR>(I.IoctlBuffer())[0] = ZQ_USB_R_WDM_VERSION;
  *Information = ZQ_USB_R_VERSION_BYTES;
  return STATUS_SUCCESS;
}

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_CHANNEL_START_PLAY_Handler(KIrp, ULONG_PTR*) { return STATUS_SUCCESS; }

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_CHANNEL_STOP_PLAY_Handler(KIrp I, ULONG_PTR*) {
  const UCHAR* in = static_cast<const UCHAR*>(I.IoctlBuffer());
  if (!in || I.IoctlInputBufferSize() < 1) return STATUS_BUFFER_TOO_SMALL;
  EmptyChannel(in[0] == 0 ? 0 : 1);
  return STATUS_SUCCESS;
}

// --- the port

NTSTATUS BoxDevice::ResetPort() {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  iosb.Status = STATUS_SUCCESS;
  iosb.Information = 0;
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, m_Lower.TopOfStack(), NULL, 0, NULL, 0, TRUE,
                                           &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(m_Lower.TopOfStack(), irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = iosb.Status;
  }
  return status;
}

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_RESET_USB_Handler(KIrp, ULONG_PTR*) {
  ResetPort();  // its result is not looked at
  ULONG moved;
  return send_vendor_request(FALSE, ZQ_USB_R_REQUEST_RESET_USB, 0, 0, &moved);
}

// --- the streams

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_START_RECORD_Handler(KIrp, ULONG_PTR*) {
  if (Flag(recording)) return STATUS_DEVICE_BUSY;
  return StartRecording();
}

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_START_PLAY_Handler(KIrp, ULONG_PTR*) {
  if (Flag(playing)) return STATUS_DEVICE_BUSY;
  m_PlayPipe.Reset();
  return StartPlaying();
}

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_STOP_RECORD_Handler(KIrp, ULONG_PTR*) {
  if (!Flag(recording)) return STATUS_SUCCESS;
  return StopRecording();
}

NTSTATUS BoxDevice::ZQ_USB_R_IOCTL_STOP_PLAY_Handler(KIrp, ULONG_PTR*) {
  if (!Flag(playing)) return STATUS_SUCCESS;
  return StopPlaying();
}

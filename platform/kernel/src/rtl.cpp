// Run-time library: counted strings, memory comparison, and the USB driver library's
// configuration-descriptor helpers.
#include <usbdlib.h>
#include <wdm.h>

#include <cwchar>

#include "internal.h"

using sim::core::fault;

extern "C" SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const UCHAR* a = static_cast<const UCHAR*>(Source1);
  const UCHAR* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) i++;
  return i;
}

extern "C" VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString) {
    size_t bytes = wcslen(SourceString) * sizeof(WCHAR);
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
  } else {
    DestinationString->Length = DestinationString->MaximumLength = 0;
  }
  DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

extern "C" VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  if (SourceString) {
    size_t n = strlen(SourceString);
    if (n > 0xFFFE) n = 0xFFFE;
    DestinationString->Length = USHORT(n);
    DestinationString->MaximumLength = USHORT(n + 1);
  } else {
    DestinationString->Length = DestinationString->MaximumLength = 0;
  }
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

extern "C" VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n =
      SourceString->Length < DestinationString->MaximumLength ? SourceString->Length : DestinationString->MaximumLength;
  n = USHORT(n - n % sizeof(WCHAR));
  memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

extern "C" NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (!Source || Source->Length == 0) return STATUS_SUCCESS;
  if (size_t(Destination->Length) + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
  Destination->Length = USHORT(Destination->Length + Source->Length);
  if (size_t(Destination->Length) + sizeof(WCHAR) <= Destination->MaximumLength)
    Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (!Source) return STATUS_SUCCESS;
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, Source);
  return RtlAppendUnicodeStringToString(Destination, &s);
}

static WCHAR upcase(WCHAR c) { return (c >= L'a' && c <= L'z') ? WCHAR(c - L'a' + L'A') : c; }

extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
  for (size_t i = 0; i < n1 && i < n2; i++) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = upcase(a);
      b = upcase(b);
    }
    if (a != b) return LONG(a) - LONG(b);
  }
  return LONG(n1) - LONG(n2);
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

extern "C" NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  WCHAR digits[33];
  int n = 0;
  do {
    ULONG d = Value % Base;
    digits[n++] = WCHAR(d < 10 ? L'0' + d : L'A' + d - 10);
    Value /= Base;
  } while (Value);
  size_t bytes = size_t(n) * sizeof(WCHAR);
  if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; i++) String->Buffer[i] = digits[n - 1 - i];
  String->Length = USHORT(bytes);
  if (bytes + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  size_t n = String->Length / sizeof(WCHAR), i = 0;
  while (i < n && String->Buffer[i] == L' ') i++;
  bool negative = false;
  if (i < n && (String->Buffer[i] == L'-' || String->Buffer[i] == L'+')) negative = String->Buffer[i++] == L'-';
  if (Base == 0) {
    Base = 10;
    if (i + 1 < n && String->Buffer[i] == L'0') {
      WCHAR p = String->Buffer[i + 1];
      if (p == L'x')
        Base = 16, i += 2;
      else if (p == L'o')
        Base = 8, i += 2;
      else if (p == L'b')
        Base = 2, i += 2;
    }
  }
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  ULONG v = 0;
  for (; i < n; i++) {
    WCHAR c = upcase(String->Buffer[i]);
    ULONG d = (c >= L'0' && c <= L'9') ? ULONG(c - L'0') : (c >= L'A' && c <= L'F') ? ULONG(c - L'A' + 10) : 99;
    if (d >= Base) break;
    v = v * Base + d;
  }
  *Value = negative ? ULONG(0u - v) : v;
  return STATUS_SUCCESS;
}

extern "C" VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// -----------------------------------------------------------------------------------------------
// USB driver library

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                        LONG DescriptorType) {
  PUCHAR begin = static_cast<PUCHAR>(DescriptorBuffer);
  PUCHAR end = begin + TotalLength;
  PUCHAR p = static_cast<PUCHAR>(StartPosition);
  if (p < begin) p = begin;
  while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + d->bLength > end) return nullptr;
    if (d->bDescriptorType == DescriptorType) return d;
    p += d->bLength;
  }
  return nullptr;
}

extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
  PUCHAR p = static_cast<PUCHAR>(StartPosition);
  for (;;) {
    auto* d = USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, p,
                                    USB_INTERFACE_DESCRIPTOR_TYPE);
    if (!d) return nullptr;
    if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
      if ((InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
          (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
          (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
          (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
          (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol))
        return i;
    }
    p = reinterpret_cast<PUCHAR>(d) + d->bLength;
  }
}

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  for (auto* e = InterfaceList; e->InterfaceDescriptor; e++)
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints ? e->InterfaceDescriptor->bNumEndpoints : 1);
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, sim::kTagUsbd));
  if (!urb) return nullptr;
  memset(urb, 0, size);
  PUCHAR p = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
  for (auto* e = InterfaceList; e->InterfaceDescriptor; e++) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = USHORT(GET_USBD_INTERFACE_SIZE(pipes ? pipes : 1));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (ULONG k = 0; k < pipes; k++) info->Pipes[k].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    p += info->Length;
  }
  UsbBuildSelectConfigurationRequest(urb, USHORT(size), ConfigurationDescriptor);
  return urb;
}

// Each returns the list's first entry before the change (NULL when it was empty).
extern "C" PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return first;
}

extern "C" PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertTailList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return first;
}

extern "C" PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, old);
  return first;
}

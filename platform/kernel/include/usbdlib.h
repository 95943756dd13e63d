// Helpers of the USB driver library: URB builders and configuration-descriptor parsing.
#pragma once

#include <usbdi.h>

// Adds n whole packet descriptors on top of the full structure, without taking one off as the size
// macros below do. With n = 8 the result is the structure plus eight descriptors.
#define GET_ISO_URB_SIZE(n) (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n))
// The structure already contains one pipe entry, so one is taken off again. With 3 endpoints the
// result is the structure plus two further pipe entries.
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
  (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION))
// The URB already holds one interface entry, and an interface entry already holds one pipe entry,
// so both are taken off the totals. With 2 interfaces and 5 pipes in all, the size is the URB plus
// 1 interface entry plus 3 pipe entries.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                                 \
  (sizeof(struct _URB_SELECT_CONFIGURATION) + ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) + \
   ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
// Here the URB embeds a single interface entry with its first pipe, so 4 pipes add three pipe
// entries to the structure.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION))

// Fills in the request but does not send it, and fields not named here keep what they held before.
// The urb argument is expanded once per line, so pass a plain pointer without side effects. The
// length is cut to 16 bits and must therefore not exceed 65535. The do/while (0) wrapper makes the
// macro a single statement, so it also works as the unbraced branch of an if with an else.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                  \
  do {                                                                                                     \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                   \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                           \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                       \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                             \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                   \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                     \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                    \
  } while (0)

// The function code is fixed to the device as recipient, so this builder does not serve
// descriptors requested from an interface or endpoint. The index and language are stored as given;
// the language matters for string descriptors.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                            \
  do {                                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                       \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                                \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                          \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                                \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                      \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                      \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                              \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                              \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                       \
  } while (0)

// The caller picks the recipient through op, which becomes the function code, and index then names
// the interface or endpoint. The URB length and the transfer length are not arguments: the reply
// is one USHORT, so the buffer must have room for 2 bytes.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
  do {                                                                                    \
    (urb)->UrbHeader.Function = (op);                                                     \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);             \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);              \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);            \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                  \
    (urb)->UrbControlGetStatusRequest.Index = (index);                                    \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                   \
  } while (0)

// The function code comes from cmd, so one builder serves class and vendor requests to different
// recipients. Mind the argument order: transferFlags and reservedbits come before request, and
// swapping integer arguments would compile without complaint.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedbits, request, value, index, transferBuffer, \
                              transferBufferMDL, transferBufferLength, link)                                        \
  do {                                                                                                              \
    (urb)->UrbHeader.Function = (cmd);                                                                              \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                                     \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                              \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                                    \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                          \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedbits);                                   \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                                        \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                                            \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                                            \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                            \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                           \
  } while (0)

// Sets only the header and the descriptor pointer. The interface entries that follow in the same
// URB are left alone, so they have to be filled in separately, and length must cover them.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)       \
  do {                                                                                 \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                     \
    (urb)->UrbHeader.Length = (USHORT)(length);                                        \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

// The interface entry has a length of its own: the total less the URB header and the configuration
// handle, which leaves the interface information with its pipe entries. The length argument must
// therefore be the size of the whole URB, as GET_SELECT_INTERFACE_REQUEST_SIZE gives it, and it is
// evaluated twice.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
  do {                                                                                                      \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                              \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                             \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                              \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                                \
    (urb)->UrbSelectInterface.Interface.Length =                                                            \
        (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));                \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                                  \
  } while (0)

// One element of the array passed to USBD_CreateConfigurationRequestEx. Two interfaces take three
// elements, the last one being the terminator.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  // Input, set by the caller, usually from USBD_ParseConfigurationDescriptorEx.
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  // Output that points into the URB, so it must not be used once the URB has been freed.
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

#ifdef __cplusplus
extern "C" {
#endif

// A select-configuration URB for the interfaces of InterfaceList (ended by an entry whose
// InterfaceDescriptor is NULL), from non-paged pool; each entry's Interface is set to its part of
// the URB. Free it with ExFreePool. NULL when out of memory.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
// The first interface descriptor at or after StartPosition matching the arguments (-1 = any).
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);
// Looks for a descriptor of the given type from StartPosition on, within the TotalLength bytes
// that begin at DescriptorBuffer, and returns NULL when there is none. A match at StartPosition
// itself counts, so to find the next one, start again after the bLength bytes of the last hit.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

#ifdef __cplusplus
}
#endif

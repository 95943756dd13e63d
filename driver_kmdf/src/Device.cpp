// Hardware preparation (descriptors, configuration 1 as a single interface, traits, power
// policy for a remote-wake box) and file handles, which may name a pipe by a trailing number.
#include "Private.h"

#define ZQUSB_IDLE_TIMEOUT_MS 30000  // 30 s idle before selective suspend

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourceList, WDFCMRESLIST ResourceListTranslated) {
  UNREFERENCED_PARAMETER(ResourceList);
  UNREFERENCED_PARAMETER(ResourceListTranslated);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("EvtDevicePrepareHardware - begins\n"));

  PDEVICE_CONTEXT pDeviceContext = GetDeviceContext(Device);
  NTSTATUS status = ReadandSelectDescriptors(Device);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("ReadandSelectDescriptors failed\n"));
    return status;
  }

  WDF_USB_DEVICE_INFORMATION info;
  WDF_USB_DEVICE_INFORMATION_INIT(&info);
  status = WdfUsbTargetDeviceRetrieveInformation(pDeviceContext->WdfUsbTargetDevice, &info);
  if (NT_SUCCESS(status)) {
    pDeviceContext->IsDeviceHighSpeed = (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) ? TRUE : FALSE;
    pDeviceContext->WaitWakeEnable = (info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) ? TRUE : FALSE;
  } else {
    pDeviceContext->IsDeviceHighSpeed = FALSE;
  }
  ZqUsbKdPrint(ZQUSB_TRACE_INFO,
               ("DeviceIsHighSpeed: %s\n", (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) ? "TRUE" : "FALSE"));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO,
               ("IsDeviceSelfPowered: %s\n", (info.Traits & WDF_USB_DEVICE_TRAIT_SELF_POWERED) ? "TRUE" : "FALSE"));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("IsDeviceRemoteWakeable: %s\n",
                                  (info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) ? "TRUE" : "FALSE"));
  if (!NT_SUCCESS(status)) return status;

  if (pDeviceContext->WaitWakeEnable) {
    status = ZqUsbSetPowerPolicy(Device);
    if (!NT_SUCCESS(status)) {
      ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("ZqUsbSetPowerPolicy failed\n"));
      return status;
    }
  }

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("EvtDevicePrepareHardware - ends\n"));
  return status;
}

NTSTATUS ReadandSelectDescriptors(WDFDEVICE Device) {
  PDEVICE_CONTEXT pDeviceContext = GetDeviceContext(Device);
  NTSTATUS status;

  // Created once: a restart after a stop keeps the same USB device.
  if (pDeviceContext->WdfUsbTargetDevice == NULL) {
    status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &pDeviceContext->WdfUsbTargetDevice);
    if (!NT_SUCCESS(status)) return status;
  }
  WDFUSBDEVICE usbDevice = pDeviceContext->WdfUsbTargetDevice;
  WdfUsbTargetDeviceGetDeviceDescriptor(usbDevice, &pDeviceContext->UsbDeviceDescriptor);

  // An empty buffer asks for the configuration descriptor's size.
  USHORT size = 0;
  status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice, NULL, &size);
  if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
    // A size query that claims success has produced no size either.
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
  }

  // The descriptor lives as long as the USB device: a restart reads it again into the same
  // memory rather than piling up one copy per start.
  PVOID configDescriptor = pDeviceContext->UsbConfigurationDescriptor;
  if (configDescriptor == NULL || pDeviceContext->UsbConfigurationDescriptor->wTotalLength != size) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = usbDevice;
    WDFMEMORY memory;
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, ZQUSB_POOL_TAG, size, &memory, &configDescriptor);
    if (!NT_SUCCESS(status)) return status;
  }
  status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice, configDescriptor, &size);
  if (!NT_SUCCESS(status)) return status;
  pDeviceContext->UsbConfigurationDescriptor = (PUSB_CONFIGURATION_DESCRIPTOR)configDescriptor;

  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS configParams;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&configParams);
  status = WdfUsbTargetDeviceSelectConfig(usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &configParams);
  if (NT_SUCCESS(status) && WdfUsbTargetDeviceGetNumInterfaces(usbDevice) > 0) {
    pDeviceContext->UsbInterface = configParams.Types.SingleInterface.ConfiguredUsbInterface;
    pDeviceContext->NumberConfiguredPipes = configParams.Types.SingleInterface.NumberConfiguredPipes;
  }
  return status;
}

NTSTATUS ZqUsbSetPowerPolicy(WDFDEVICE Device) {
  // Selective suspend after the idle time; the lowest state, enabling and waking on system
  // wake are the framework's defaults; the user may change the settings.
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idleSettings;
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idleSettings, IdleUsbSelectiveSuspend);
  idleSettings.IdleTimeout = ZQUSB_IDLE_TIMEOUT_MS;
  NTSTATUS status = WdfDeviceAssignS0IdleSettings(Device, &idleSettings);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfDeviceSetPowerPolicyS0IdlePolicy failed  0x%X\n", status));
    return status;
  }

  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wakeSettings;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wakeSettings);
  status = WdfDeviceAssignSxWakeSettings(Device, &wakeSettings);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfDeviceAssignSxWakeSettings failed  0x%X\n", status));
    return status;
  }
  return status;
}

VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject) {
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("EvtDeviceFileCreate - begins\n"));

  PFILE_CONTEXT pFileContext = GetFileContext(FileObject);
  PUNICODE_STRING fileName = WdfFileObjectGetFileName(FileObject);
  NTSTATUS status = STATUS_SUCCESS;
  pFileContext->HasPipe = FALSE;
  pFileContext->PipeIndex = 0;
  if (fileName != NULL && fileName->Length != 0) {
    UCHAR pipeIndex = 0;
    WDFUSBPIPE pipe = ZqUsb_PipeWithName(Device, fileName, &pipeIndex);
    if (pipe != NULL) {
      pFileContext->HasPipe = TRUE;
      pFileContext->PipeIndex = pipeIndex;
      WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
    } else {
      status = STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  WdfRequestComplete(Request, status);

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("EvtDeviceFileCreate - ends\n"));
}

WDFUSBPIPE ZqUsb_PipeWithName(WDFDEVICE Device, PUNICODE_STRING FileName, PUCHAR PipeIndex) {
  PDEVICE_CONTEXT pDevContext = GetDeviceContext(Device);
  LONG nameLength = (LONG)(FileName->Length / sizeof(WCHAR));
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("Filename = %wZ nameLength = %d\n", FileName, (int)nameLength));

  // The last decimal digit of the name ends the pipe number.
  LONG ix = nameLength - 1;
  while (ix >= 0 && !(FileName->Buffer[ix] >= L'0' && FileName->Buffer[ix] <= L'9')) ix--;
  if (ix < 0) return NULL;

  // Read the run of digits right to left. A number past the configured pipes names none, however
  // long it is: it saturates rather than wrapping round to a small index.
  ULONG pipeIndex = 0;
  ULONG multiplier = 1;
  const ULONG tooBig = 0x10000;
  for (; ix >= 0 && FileName->Buffer[ix] >= L'0' && FileName->Buffer[ix] <= L'9'; ix--) {
    ULONG digit = (ULONG)(FileName->Buffer[ix] - L'0');
    if (digit != 0) {
      if (multiplier >= tooBig) {
        pipeIndex = tooBig;
      } else {
        pipeIndex += digit * multiplier;
        if (pipeIndex > tooBig) pipeIndex = tooBig;
      }
    }
    if (multiplier < tooBig) multiplier *= 10;
  }

  if (pDevContext->UsbInterface == NULL || pipeIndex >= pDevContext->NumberConfiguredPipes) return NULL;
  *PipeIndex = (UCHAR)pipeIndex;
  return WdfUsbInterfaceGetConfiguredPipe(pDevContext->UsbInterface, (UCHAR)pipeIndex, NULL);
}

WDFUSBPIPE ZqUsbPipeOfFile(PDEVICE_CONTEXT DeviceContext, PFILE_CONTEXT FileContext) {
  if (FileContext == NULL || !FileContext->HasPipe) return NULL;
  if (DeviceContext->UsbInterface == NULL || FileContext->PipeIndex >= DeviceContext->NumberConfiguredPipes)
    return NULL;
  return WdfUsbInterfaceGetConfiguredPipe(DeviceContext->UsbInterface, FileContext->PipeIndex, NULL);
}

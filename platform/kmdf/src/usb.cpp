// USB targets: the device (descriptors read once at creation, traits, configuration, control
// transfers, connection and port reset), its configured interface and pipes (information, URB
// formatting, reset). Everything goes down the stack as URBs to the bus driver below.
#include "fx.h"

namespace fx {
namespace {

NTSTATUS signal_event(PDEVICE_OBJECT device_object, PIRP irp, PVOID context) {
  (void)device_object;
  (void)irp;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

WDF_USB_PIPE_TYPE wdf_pipe_type(USBD_PIPE_TYPE t) {
  switch (t) {
  case UsbdPipeTypeControl:
    return WdfUsbPipeTypeControl;
  case UsbdPipeTypeIsochronous:
    return WdfUsbPipeTypeIsochronous;
  case UsbdPipeTypeBulk:
    return WdfUsbPipeTypeBulk;
  case UsbdPipeTypeInterrupt:
    return WdfUsbPipeTypeInterrupt;
  }
  return WdfUsbPipeTypeInvalid;
}

NTSTATUS get_descriptor(Device* d, UCHAR type, PVOID buffer, ULONG length, ULONG* received) {
  URB urb;
  RtlZeroMemory(&urb, sizeof urb);
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                               length, nullptr);
  NTSTATUS status = submit_urb_sync(d, &urb, 0);
  *received = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
  return status;
}

// The bus driver's USBDI interface tells the speed and the USBD version. A bus without it leaves
// the high-speed trait clear.
void query_bus_interface(Device* d, UsbDevice* usb) {
  USB_BUS_INTERFACE_USBDI_V1 bus;
  RtlZeroMemory(&bus, sizeof bus);
  PIRP irp = IoAllocateIrp(d->lower->StackSize, FALSE);
  if (irp == nullptr) return;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof bus;
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
  IoCallDriver(d->lower, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  if (!NT_SUCCESS(status)) return;
  if (bus.IsDeviceHighSpeed != nullptr && bus.IsDeviceHighSpeed(bus.BusContext)) {
    usb->traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
  }
  if (bus.GetUSBDIVersion != nullptr) bus.GetUSBDIVersion(bus.BusContext, &usb->version, &usb->hcd_capabilities);
  if (bus.InterfaceDereference != nullptr) bus.InterfaceDereference(bus.BusContext);
}

NTSTATUS read_descriptors(Device* d, UsbDevice* usb) {
  ULONG n = 0;
  NTSTATUS status =
      get_descriptor(d, USB_DEVICE_DESCRIPTOR_TYPE, &usb->device_descriptor, sizeof(USB_DEVICE_DESCRIPTOR), &n);
  if (!NT_SUCCESS(status)) return status;
  if (n != sizeof(USB_DEVICE_DESCRIPTOR)) return STATUS_UNSUCCESSFUL;
  USB_CONFIGURATION_DESCRIPTOR head;
  status = get_descriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head, &n);
  if (!NT_SUCCESS(status)) return status;
  if (n != sizeof head || head.wTotalLength < sizeof head) return STATUS_UNSUCCESSFUL;
  usb->config.assign(head.wTotalLength, 0);
  status = get_descriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, usb->config.data(), head.wTotalLength, &n);
  if (!NT_SUCCESS(status)) return status;
  if (n != head.wTotalLength) return STATUS_UNSUCCESSFUL;

  USHORT device_status = 0;
  URB urb;
  RtlZeroMemory(&urb, sizeof urb);
  UsbBuildGetStatusRequest(&urb, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, &device_status, nullptr, nullptr);
  status = submit_urb_sync(d, &urb, 0);
  if (!NT_SUCCESS(status)) return status;
  usb->traits = 0;
  if (device_status & USB_GETSTATUS_SELF_POWERED) usb->traits |= WDF_USB_DEVICE_TRAIT_SELF_POWERED;
  if (usb->config[7] & USB_CONFIG_REMOTE_WAKEUP) usb->traits |= WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
  query_bus_interface(d, usb);
  return STATUS_SUCCESS;
}

void drop_interfaces(UsbDevice* usb) {
  for (UsbInterface* i : usb->interfaces) {
    for (UsbPipe* p : i->pipes) p->close_for_removal();
    delete_object(i);
  }
  usb->interfaces.clear();
}

std::vector<IoTarget*> all_targets(UsbDevice* usb) {
  std::vector<IoTarget*> out;
  out.push_back(usb);
  for (UsbInterface* i : usb->interfaces) {
    for (UsbPipe* p : i->pipes) out.push_back(p);
  }
  return out;
}

NTSTATUS resolve_buffer(PWDF_MEMORY_DESCRIPTOR desc, PVOID* buffer, ULONG* length) {
  *buffer = nullptr;
  *length = 0;
  if (desc == nullptr) return STATUS_SUCCESS;
  size_t n = 0;
  switch (desc->Type) {
  case WdfMemoryDescriptorTypeBuffer:
    *buffer = desc->u.BufferType.Buffer;
    n = desc->u.BufferType.Length;
    break;
  case WdfMemoryDescriptorTypeMdl:
    *buffer = desc->u.MdlType.Mdl != nullptr ? MmGetSystemAddressForMdlSafe(desc->u.MdlType.Mdl, NormalPagePriority)
                                             : nullptr;
    n = desc->u.MdlType.BufferLength;
    break;
  case WdfMemoryDescriptorTypeHandle: {
    Memory* m = get<Memory>(desc->u.HandleType.Memory, "WDF_MEMORY_DESCRIPTOR", Kind::kMemory);
    if (m == nullptr) return STATUS_INVALID_PARAMETER;
    size_t offset = 0;
    n = m->size;
    if (desc->u.HandleType.Offsets != nullptr) {
      offset = desc->u.HandleType.Offsets->BufferOffset;
      if (offset > m->size) return STATUS_INVALID_BUFFER_SIZE;
      n = desc->u.HandleType.Offsets->BufferLength != 0 ? desc->u.HandleType.Offsets->BufferLength : m->size - offset;
      if (n > m->size - offset) return STATUS_INVALID_BUFFER_SIZE;
    }
    *buffer = static_cast<char*>(m->buffer) + offset;
    break;
  }
  default:
    return STATUS_INVALID_PARAMETER;
  }
  if (n > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (n != 0 && *buffer == nullptr) return STATUS_INVALID_PARAMETER;
  *length = ULONG(n);
  return STATUS_SUCCESS;
}

LONGLONG timeout_of(PWDF_REQUEST_SEND_OPTIONS options) {
  if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0) return 0;
  return options->Timeout;
}

bool at_passive(const char* api) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) return true;
  fault("%s called at IRQL %d; it needs PASSIVE_LEVEL", api, KeGetCurrentIrql());
  return false;
}

}  // namespace

NTSTATUS submit_urb_sync(Device* d, PURB urb, LONGLONG timeout_100ns) {
  PIRP irp = IoAllocateIrp(d->lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
  IoCallDriver(d->lower, irp);
  bool timed_out = false;
  if (timeout_100ns != 0) {
    LARGE_INTEGER t;
    t.QuadPart = timeout_100ns;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      timed_out = true;
    }
  } else {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  NTSTATUS status = irp->IoStatus.Status;
  // A transfer that finished just as the time ran out keeps its own outcome.
  if (timed_out && status == STATUS_CANCELLED) status = STATUS_IO_TIMEOUT;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS internal_ioctl_sync(Device* d, ULONG code, PVOID argument1) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  RtlZeroMemory(&iosb, sizeof iosb);
  PIRP irp = IoBuildDeviceIoControlRequest(code, d->lower, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
  NTSTATUS status = IoCallDriver(d->lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

}  // namespace fx

// -----------------------------------------------------------------------------------------------
// The USB device

extern "C" NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes,
                                             WDFUSBDEVICE* UsbDevice) {
  if (UsbDevice == nullptr) return STATUS_INVALID_PARAMETER;
  *UsbDevice = nullptr;
  fx::Device* d = fx::get<fx::Device>(Device, "WdfUsbTargetDeviceCreate", fx::Kind::kDevice);
  if (d == nullptr) return STATUS_INVALID_PARAMETER;
  if (!fx::at_passive("WdfUsbTargetDeviceCreate")) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kUsbTargetDeviceCreate);
  if (!NT_SUCCESS(status)) return status;
  WDF_OBJECT_ATTRIBUTES attributes;
  if (Attributes != nullptr) {
    attributes = *Attributes;
  } else {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  }
  attributes.ParentObject = Device;  // the USB target always belongs to its device
  fx::UsbDevice* usb = nullptr;
  status = fx::create(&attributes, d, &usb);
  if (!NT_SUCCESS(status)) return status;
  usb->device = d;
  status = fx::read_descriptors(d, usb);
  if (!NT_SUCCESS(status)) {
    fx::delete_object(usb);
    return status;
  }
  {
    std::lock_guard<std::mutex> l(d->mu);
    d->targets.push_back(usb);
  }
  d->usb = usb;
  *UsbDevice = fx::handle<WDFUSBDEVICE>(usb);
  return STATUS_SUCCESS;
}

void fx::IoTarget::on_delete_target() {
  if (device == nullptr) return;
  std::lock_guard<std::mutex> l(device->mu);
  auto& v = device->targets;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == this) {
      v.erase(v.begin() + long(i));
      break;
    }
  }
  if (device->usb == this) device->usb = nullptr;
}

extern "C" VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice,
                                                      PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor) {
  fx::UsbDevice* usb = fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor", fx::Kind::kUsbDevice);
  if (usb == nullptr || UsbDeviceDescriptor == nullptr) return;
  *UsbDeviceDescriptor = usb->device_descriptor;
}

extern "C" NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                               PUSHORT ConfigDescriptorLength) {
  fx::UsbDevice* usb =
      fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceRetrieveConfigDescriptor", fx::Kind::kUsbDevice);
  if (usb == nullptr || ConfigDescriptorLength == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kUsbTargetDeviceRetrieveConfigDescriptor);
  if (!NT_SUCCESS(status) || status != STATUS_SUCCESS) {
    *ConfigDescriptorLength = 0;
    return status;
  }
  USHORT total = USHORT(usb->config.size());
  USHORT room = ConfigDescriptor != nullptr ? *ConfigDescriptorLength : 0;
  *ConfigDescriptorLength = total;
  if (room < total) {
    if (ConfigDescriptor != nullptr && room != 0) memcpy(ConfigDescriptor, usb->config.data(), room);
    return STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(ConfigDescriptor, usb->config.data(), total);
  return STATUS_SUCCESS;
}

extern "C" UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice) {
  fx::UsbDevice* usb = fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceGetNumInterfaces", fx::Kind::kUsbDevice);
  return usb != nullptr ? usb->config[4] : 0;
}

extern "C" NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice,
                                                          PWDF_USB_DEVICE_INFORMATION Information) {
  fx::UsbDevice* usb = fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceRetrieveInformation", fx::Kind::kUsbDevice);
  if (usb == nullptr || Information == nullptr) return STATUS_INVALID_PARAMETER;
  if (Information->Size != sizeof(WDF_USB_DEVICE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kUsbTargetDeviceRetrieveInformation);
  if (!NT_SUCCESS(status)) return status;
  Information->UsbdVersionInformation = usb->version;
  Information->HcdPortCapabilities = usb->hcd_capabilities;
  Information->Traits = usb->traits;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                                   PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params) {
  fx::UsbDevice* usb = fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceSelectConfig", fx::Kind::kUsbDevice);
  if (usb == nullptr || Params == nullptr) return STATUS_INVALID_PARAMETER;
  if (Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!fx::at_passive("WdfUsbTargetDeviceSelectConfig")) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kUsbTargetDeviceSelectConfig);
  if (!NT_SUCCESS(status)) return status;
  fx::Device* d = usb->device;
  PUSB_CONFIGURATION_DESCRIPTOR cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(usb->config.data());

  if (Params->Type == WdfUsbTargetDeviceSelectConfigTypeDeconfig) {
    URB urb;
    RtlZeroMemory(&urb, sizeof urb);
    UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    status = fx::submit_urb_sync(d, &urb, 0);
    if (NT_SUCCESS(status)) fx::drop_interfaces(usb);
    return status;
  }
  if (Params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
    fx::fault("WdfUsbTargetDeviceSelectConfig: only single-interface selection is part of this framework layer");
    return STATUS_NOT_SUPPORTED;
  }
  Params->Types.SingleInterface.NumberConfiguredPipes = 0;
  Params->Types.SingleInterface.ConfiguredUsbInterface = nullptr;
  if (cfg->bNumInterfaces != 1) return STATUS_INVALID_PARAMETER;
  PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, 0, -1, -1, -1);
  if (id == nullptr) return STATUS_INVALID_PARAMETER;
  USBD_INTERFACE_LIST_ENTRY list[2];
  RtlZeroMemory(list, sizeof list);
  list[0].InterfaceDescriptor = id;
  PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = fx::submit_urb_sync(d, urb, 0);
  if (!NT_SUCCESS(status)) {
    ExFreePool(urb);
    return status;
  }
  fx::drop_interfaces(usb);
  usb->configuration_handle = urb->UrbSelectConfiguration.ConfigurationHandle;
  PUSBD_INTERFACE_INFORMATION info = list[0].Interface;

  fx::UsbInterface* ui = nullptr;
  WDF_OBJECT_ATTRIBUTES ia;
  WDF_OBJECT_ATTRIBUTES_INIT(&ia);
  ia.ParentObject = UsbDevice;
  status = fx::create(&ia, usb, &ui);
  if (!NT_SUCCESS(status)) {
    ExFreePool(urb);
    return status;
  }
  ui->usb = usb;
  ui->number = info->InterfaceNumber;
  ui->setting = info->AlternateSetting;
  ui->interface_handle = info->InterfaceHandle;
  usb->interfaces.push_back(ui);
  for (ULONG i = 0; i < info->NumberOfPipes; i++) {
    WDF_OBJECT_ATTRIBUTES pa;
    if (PipeAttributes != nullptr) {
      pa = *PipeAttributes;
    } else {
      WDF_OBJECT_ATTRIBUTES_INIT(&pa);
    }
    pa.ParentObject = fx::handle<WDFOBJECT>(ui);
    fx::UsbPipe* pipe = nullptr;
    status = fx::create(&pa, ui, &pipe);
    if (!NT_SUCCESS(status)) {
      fx::drop_interfaces(usb);
      ExFreePool(urb);
      return status;
    }
    const USBD_PIPE_INFORMATION& pi = info->Pipes[i];
    pipe->device = d;
    pipe->usb_interface = ui;
    pipe->pipe_handle = pi.PipeHandle;
    WDF_USB_PIPE_INFORMATION_INIT(&pipe->info);
    pipe->info.MaximumPacketSize = pi.MaximumPacketSize;
    pipe->info.EndpointAddress = pi.EndpointAddress;
    pipe->info.Interval = pi.Interval;
    pipe->info.SettingIndex = info->AlternateSetting;
    pipe->info.PipeType = fx::wdf_pipe_type(pi.PipeType);
    pipe->info.MaximumTransferSize = pi.MaximumTransferSize;
    ui->pipes.push_back(pipe);
    std::lock_guard<std::mutex> l(d->mu);
    d->targets.push_back(pipe);
  }
  Params->Types.SingleInterface.NumberConfiguredPipes = UCHAR(info->NumberOfPipes);
  Params->Types.SingleInterface.ConfiguredUsbInterface = fx::handle<WDFUSBINTERFACE>(ui);
  ExFreePool(urb);
  return STATUS_SUCCESS;
}

extern "C" WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex) {
  fx::UsbDevice* usb = fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceGetInterface", fx::Kind::kUsbDevice);
  if (usb == nullptr || InterfaceIndex >= usb->interfaces.size()) return nullptr;
  return fx::handle<WDFUSBINTERFACE>(usb->interfaces[InterfaceIndex]);
}

extern "C" NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                                       PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                                       PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                                       PULONG BytesTransferred) {
  (void)Request;  // the transfer goes in a request of the framework's own either way
  if (BytesTransferred != nullptr) *BytesTransferred = 0;
  fx::UsbDevice* usb =
      fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceSendControlTransferSynchronously", fx::Kind::kUsbDevice);
  if (usb == nullptr || SetupPacket == nullptr) return STATUS_INVALID_PARAMETER;
  if (!fx::at_passive("WdfUsbTargetDeviceSendControlTransferSynchronously")) return STATUS_INVALID_DEVICE_REQUEST;
  if (RequestOptions != nullptr && RequestOptions->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID buffer = nullptr;
  ULONG length = 0;
  NTSTATUS status = fx::resolve_buffer(MemoryDescriptor, &buffer, &length);
  if (!NT_SUCCESS(status)) return status;

  URB urb;
  RtlZeroMemory(&urb, sizeof urb);
  struct _URB_CONTROL_TRANSFER& c = urb.UrbControlTransfer;
  c.Hdr.Length = sizeof(struct _URB_CONTROL_TRANSFER);
  c.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
  c.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER | USBD_SHORT_TRANSFER_OK |
                    (SetupPacket->Packet.bm.Request.Dir == BmRequestDeviceToHost ? USBD_TRANSFER_DIRECTION_IN : 0);
  c.TransferBuffer = buffer;
  c.TransferBufferLength = length;
  WDF_USB_CONTROL_SETUP_PACKET setup = *SetupPacket;
  setup.Packet.wLength = USHORT(length);
  memcpy(c.SetupPacket, setup.Generic.Bytes, sizeof c.SetupPacket);
  status = fx::submit_urb_sync(usb->device, &urb, fx::timeout_of(RequestOptions));
  if (NT_SUCCESS(status) && BytesTransferred != nullptr) *BytesTransferred = c.TransferBufferLength;
  return status;
}

extern "C" WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice) {
  fx::UsbDevice* usb = fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceGetIoTarget", fx::Kind::kUsbDevice);
  return fx::handle<WDFIOTARGET>(usb);
}

extern "C" NTSTATUS WdfUsbTargetDeviceIsConnectedSynchronous(WDFUSBDEVICE UsbDevice) {
  fx::UsbDevice* usb =
      fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceIsConnectedSynchronous", fx::Kind::kUsbDevice);
  if (usb == nullptr) return STATUS_INVALID_PARAMETER;
  if (!fx::at_passive("WdfUsbTargetDeviceIsConnectedSynchronous")) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG port_status = 0;
  NTSTATUS status = fx::internal_ioctl_sync(usb->device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status);
  if (!NT_SUCCESS(status)) return status;
  return (port_status & USBD_PORT_CONNECTED) ? STATUS_SUCCESS : STATUS_DEVICE_DOES_NOT_EXIST;
}

extern "C" NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice) {
  fx::UsbDevice* usb =
      fx::get<fx::UsbDevice>(UsbDevice, "WdfUsbTargetDeviceResetPortSynchronously", fx::Kind::kUsbDevice);
  if (usb == nullptr) return STATUS_INVALID_PARAMETER;
  if (!fx::at_passive("WdfUsbTargetDeviceResetPortSynchronously")) return STATUS_INVALID_DEVICE_REQUEST;
  for (fx::IoTarget* t : fx::all_targets(usb)) t->cancel_sent_and_wait();
  return fx::internal_ioctl_sync(usb->device, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

// -----------------------------------------------------------------------------------------------
// Interfaces and pipes

extern "C" BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface) {
  fx::UsbInterface* ui =
      fx::get<fx::UsbInterface>(UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes", fx::Kind::kUsbInterface);
  return ui != nullptr ? BYTE(ui->pipes.size()) : 0;
}

extern "C" BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface) {
  fx::UsbInterface* ui =
      fx::get<fx::UsbInterface>(UsbInterface, "WdfUsbInterfaceGetInterfaceNumber", fx::Kind::kUsbInterface);
  return ui != nullptr ? ui->number : 0;
}

extern "C" WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                                       PWDF_USB_PIPE_INFORMATION PipeInfo) {
  fx::UsbInterface* ui =
      fx::get<fx::UsbInterface>(UsbInterface, "WdfUsbInterfaceGetConfiguredPipe", fx::Kind::kUsbInterface);
  if (ui == nullptr || PipeIndex >= ui->pipes.size()) return nullptr;
  fx::UsbPipe* p = ui->pipes[PipeIndex];
  if (PipeInfo != nullptr) {
    if (PipeInfo->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
      fx::fault("WdfUsbInterfaceGetConfiguredPipe: bad WDF_USB_PIPE_INFORMATION.Size %u", PipeInfo->Size);
    } else {
      *PipeInfo = p->info;
    }
  }
  return fx::handle<WDFUSBPIPE>(p);
}

extern "C" VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation) {
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(Pipe, "WdfUsbTargetPipeGetInformation", fx::Kind::kUsbPipe);
  if (p == nullptr || PipeInformation == nullptr) return;
  if (PipeInformation->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
    fx::fault("WdfUsbTargetPipeGetInformation: bad WDF_USB_PIPE_INFORMATION.Size %u", PipeInformation->Size);
    return;
  }
  *PipeInformation = p->info;
}

extern "C" USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe) {
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(UsbPipe, "WdfUsbTargetPipeWdmGetPipeHandle", fx::Kind::kUsbPipe);
  return p != nullptr ? p->pipe_handle : nullptr;
}

extern "C" VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe) {
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(Pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck", fx::Kind::kUsbPipe);
  if (p != nullptr) p->no_max_packet_size_check = true;
}

extern "C" WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe) {
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(Pipe, "WdfUsbTargetPipeGetIoTarget", fx::Kind::kUsbPipe);
  return fx::handle<WDFIOTARGET>(p);
}

extern "C" NTSTATUS WdfUsbTargetPipeFormatRequestForUrb(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                                        PWDFMEMORY_OFFSET UrbMemoryOffset) {
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(Pipe, "WdfUsbTargetPipeFormatRequestForUrb", fx::Kind::kUsbPipe);
  fx::Request* r = fx::get<fx::Request>(Request, "WdfUsbTargetPipeFormatRequestForUrb", fx::Kind::kRequest);
  fx::Memory* m = fx::get<fx::Memory>(UrbMemory, "WdfUsbTargetPipeFormatRequestForUrb", fx::Kind::kMemory);
  if (p == nullptr || r == nullptr || m == nullptr) return STATUS_INVALID_PARAMETER;
  if (r->origin != fx::RequestOrigin::kCreated) {
    fx::fault("WdfUsbTargetPipeFormatRequestForUrb: only requests the driver made are formatted here");
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kUsbTargetPipeFormatRequestForUrb);
  if (!NT_SUCCESS(status)) return status;
  size_t offset = 0;
  size_t length = m->size;
  if (UrbMemoryOffset != nullptr) {
    offset = UrbMemoryOffset->BufferOffset;
    if (offset > m->size) return STATUS_INVALID_PARAMETER;
    length = UrbMemoryOffset->BufferLength != 0 ? UrbMemoryOffset->BufferLength : m->size - offset;
    if (length > m->size - offset) return STATUS_INVALID_PARAMETER;
  }
  if (length < sizeof(struct _URB_HEADER)) return STATUS_INVALID_PARAMETER;
  if (r->target != nullptr) {
    std::lock_guard<std::mutex> l(r->target.load()->mu);
    if (r->send_state != fx::SendState::kIdle) {
      fx::fault("WdfUsbTargetPipeFormatRequestForUrb: the request is still sent");
      return STATUS_INVALID_DEVICE_STATE;
    }
  }
  if (r->irp->StackCount < p->device->lower->StackSize) return STATUS_REQUEST_NOT_ACCEPTED;
  r->formatted = true;
  r->urb = reinterpret_cast<PURB>(static_cast<char*>(m->buffer) + offset);
  r->urb_memory = m;
  r->target = p;
  r->device = p->device;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions) {
  (void)Request;
  fx::UsbPipe* p = fx::get<fx::UsbPipe>(Pipe, "WdfUsbTargetPipeResetSynchronously", fx::Kind::kUsbPipe);
  if (p == nullptr) return STATUS_INVALID_PARAMETER;
  if (!fx::at_passive("WdfUsbTargetPipeResetSynchronously")) return STATUS_INVALID_DEVICE_REQUEST;
  p->cancel_sent_and_wait();
  URB urb;
  RtlZeroMemory(&urb, sizeof urb);
  urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_RESET_PIPE;
  urb.UrbPipeRequest.PipeHandle = p->pipe_handle;
  return fx::submit_urb_sync(p->device, &urb, fx::timeout_of(RequestOptions));
}

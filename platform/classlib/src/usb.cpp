// The USB lower device with its interface and pipe objects: descriptors, configuration select and
// deconfigure, synchronous URBs, pipe reset.
#include <kusb.h>

namespace {

constexpr ULONG kConfigurationBufferSize = 1024;  // bytes read of each configuration descriptor
constexpr ULONG kMaxInterfaces = 8;

template <class T>
T* AllocateZeroed(ULONG bytes) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, DefaultPoolTag);
  if (p) RtlZeroMemory(p, bytes);
  return static_cast<T*>(p);
}

}  // namespace

KUsbLowerDevice::KUsbLowerDevice()
    : m_Interfaces(NULL),
      m_Pipes(NULL),
      m_ConfigurationHandle(NULL),
      m_pConfigurationDescriptor(NULL),
      m_pSelectUrb(NULL) {
  RtlZeroMemory(&m_DeviceDescriptor, sizeof m_DeviceDescriptor);
}

KUsbLowerDevice::~KUsbLowerDevice() { ReleaseResources(); }

VOID KUsbLowerDevice::Forget() {
  m_ConfigurationHandle = NULL;
  for (KUsbInterface* i = m_Interfaces; i; i = i->m_Next) {
    i->m_Handle = NULL;
    i->m_NumberOfPipes = 0;
    i->m_pInformation = NULL;
  }
  for (KUsbPipe* p = m_Pipes; p; p = p->m_Next) {
    p->m_Handle = NULL;
    p->m_MaximumPacketSize = 0;
    p->m_MaximumTransferSize = 0;
  }
}

VOID KUsbLowerDevice::ReleaseResources() {
  Forget();
  if (m_pSelectUrb) ExFreePool(m_pSelectUrb);
  m_pSelectUrb = NULL;
  if (m_pConfigurationDescriptor) ExFreePoolWithTag(m_pConfigurationDescriptor, DefaultPoolTag);
  m_pConfigurationDescriptor = NULL;
}

NTSTATUS KUsbLowerDevice::SubmitUrb(PURB pUrb) {
  KEvent done(NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  iosb.Status = STATUS_SUCCESS;
  iosb.Information = 0;
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, m_pDeviceObject, NULL, 0, NULL, 0, TRUE, done,
                                           &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = pUrb;
  NTSTATUS s = IoCallDriver(m_pDeviceObject, irp);
  if (s == STATUS_PENDING) {
    done.Wait();
    s = iosb.Status;
  }
  return s;
}

NTSTATUS KUsbLowerDevice::GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR pDescriptor) {
  auto* urb = AllocateZeroed<URB>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               pDescriptor, NULL, sizeof(USB_DEVICE_DESCRIPTOR), NULL);
  NTSTATUS s = SubmitUrb(urb);
  if (NT_SUCCESS(s) && urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_DEVICE_DESCRIPTOR))
    s = STATUS_UNSUCCESSFUL;
  ExFreePoolWithTag(urb, DefaultPoolTag);
  return s;
}

AC_STATUS KUsbLowerDevice::ActivateConfiguration(UCHAR ConfigurationValue) {
  ReleaseResources();
  if (!NT_SUCCESS(GetDeviceDescriptor(&m_DeviceDescriptor))) return AC_FAILED_TO_GET_DESCRIPTOR;

  auto* urb = AllocateZeroed<URB>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  auto* config = AllocateZeroed<USB_CONFIGURATION_DESCRIPTOR>(kConfigurationBufferSize);
  if (!urb || !config) {
    if (urb) ExFreePoolWithTag(urb, DefaultPoolTag);
    if (config) ExFreePoolWithTag(config, DefaultPoolTag);
    return AC_COULD_NOT_ALLOCATE;
  }
  BOOLEAN found = FALSE;
  for (UCHAR index = 0; index < m_DeviceDescriptor.bNumConfigurations && !found; index++) {
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 index, 0, config, NULL, kConfigurationBufferSize, NULL);
    if (!NT_SUCCESS(SubmitUrb(urb))) break;
    ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
    if (got < sizeof(USB_CONFIGURATION_DESCRIPTOR) || got > kConfigurationBufferSize) break;
    // Parsing never looks past what was read.
    if (config->wTotalLength > got) config->wTotalLength = USHORT(got);
    found = config->bConfigurationValue == ConfigurationValue;
  }
  ExFreePoolWithTag(urb, DefaultPoolTag);
  if (!found) {
    ExFreePoolWithTag(config, DefaultPoolTag);
    return AC_FAILED_TO_GET_DESCRIPTOR;
  }

  USBD_INTERFACE_LIST_ENTRY list[kMaxInterfaces + 1];
  KUsbInterface* owners[kMaxInterfaces];
  ULONG n = 0;
  for (KUsbInterface* i = m_Interfaces; i && n < kMaxInterfaces; i = i->m_Next) {
    if (i->m_ConfigurationValue != ConfigurationValue) continue;
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(config, config, i->m_InterfaceNumber, i->m_AlternateSetting, -1, -1, -1);
    if (!d) {
      ExFreePoolWithTag(config, DefaultPoolTag);
      return AC_COULD_NOT_LOCATE_INTERFACE;
    }
    list[n].InterfaceDescriptor = d;
    list[n].Interface = NULL;
    owners[n++] = i;
  }
  if (n == 0) {
    ExFreePoolWithTag(config, DefaultPoolTag);
    return AC_COULD_NOT_LOCATE_INTERFACE;
  }
  list[n].InterfaceDescriptor = NULL;
  list[n].Interface = NULL;

  PURB select = USBD_CreateConfigurationRequestEx(config, list);
  if (!select) {
    ExFreePoolWithTag(config, DefaultPoolTag);
    return AC_COULD_NOT_ALLOCATE;
  }
  for (ULONG k = 0; k < n; k++) {
    PUSBD_INTERFACE_INFORMATION info = list[k].Interface;
    // Before the select the request names no endpoints: pipe j is the interface's j-th endpoint
    // descriptor.
    PUCHAR pos = reinterpret_cast<PUCHAR>(list[k].InterfaceDescriptor) + list[k].InterfaceDescriptor->bLength;
    for (ULONG j = 0; j < info->NumberOfPipes; j++) {
      auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
          USBD_ParseDescriptors(config, config->wTotalLength, pos, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (!e || e->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) break;
      pos = reinterpret_cast<PUCHAR>(e) + e->bLength;
      for (KUsbPipe* p = m_Pipes; p; p = p->m_Next)
        if (p->m_RequestedTransferSize && p->m_EndpointAddress == e->bEndpointAddress)
          info->Pipes[j].MaximumTransferSize = p->m_RequestedTransferSize;
    }
  }
  if (!NT_SUCCESS(SubmitUrb(select))) {
    ExFreePool(select);
    ExFreePoolWithTag(config, DefaultPoolTag);
    return AC_CONFIGURATION_REQUEST_FAILED;
  }
  m_pSelectUrb = select;
  m_pConfigurationDescriptor = config;
  m_ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
  for (ULONG k = 0; k < n; k++) {
    owners[k]->m_pInformation = list[k].Interface;
    owners[k]->m_Handle = list[k].Interface->InterfaceHandle;
    owners[k]->m_NumberOfPipes = list[k].Interface->NumberOfPipes;
  }
  AC_STATUS result = AC_SUCCESS;
  for (KUsbPipe* p = m_Pipes; p; p = p->m_Next) {
    for (ULONG k = 0; k < n && !p->m_Handle; k++) {
      PUSBD_INTERFACE_INFORMATION info = list[k].Interface;
      for (ULONG j = 0; j < info->NumberOfPipes; j++) {
        if (info->Pipes[j].EndpointAddress != p->m_EndpointAddress) continue;
        p->m_Handle = info->Pipes[j].PipeHandle;
        p->m_Type = info->Pipes[j].PipeType;
        p->m_MaximumPacketSize = info->Pipes[j].MaximumPacketSize;
        p->m_MaximumTransferSize = info->Pipes[j].MaximumTransferSize;
        break;
      }
    }
    if (!p->m_Handle) result = AC_FAILED_TO_OPEN_PIPE_OBJECT;
  }
  return result;
}

NTSTATUS KUsbLowerDevice::DeActivateConfiguration() {
  auto* urb = AllocateZeroed<URB>(sizeof(struct _URB_SELECT_CONFIGURATION));
  Forget();
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
  NTSTATUS s = SubmitUrb(urb);
  ExFreePoolWithTag(urb, DefaultPoolTag);
  return s;
}

KUsbInterface::KUsbInterface()
    : m_pDevice(NULL),
      m_Next(NULL),
      m_InterfaceNumber(0),
      m_ConfigurationValue(1),
      m_AlternateSetting(0),
      m_Handle(NULL),
      m_NumberOfPipes(0),
      m_pInformation(NULL) {}

VOID KUsbInterface::Initialize(KUsbLowerDevice& Device, UCHAR InterfaceNumber, UCHAR ConfigurationValue,
                               UCHAR AlternateSetting) {
  m_InterfaceNumber = InterfaceNumber;
  m_ConfigurationValue = ConfigurationValue;
  m_AlternateSetting = AlternateSetting;
  if (m_pDevice) return;
  m_pDevice = &Device;
  m_Next = Device.m_Interfaces;
  Device.m_Interfaces = this;
}

KUsbPipe::KUsbPipe()
    : m_pDevice(NULL),
      m_Next(NULL),
      m_EndpointAddress(0),
      m_RequestedTransferSize(0),
      m_Handle(NULL),
      m_Type(UsbdPipeTypeControl),
      m_MaximumPacketSize(0),
      m_MaximumTransferSize(0) {}

VOID KUsbPipe::Initialize(KUsbLowerDevice& Device, UCHAR EndpointAddress, ULONG MaxTransferSize) {
  m_EndpointAddress = EndpointAddress;
  m_RequestedTransferSize = MaxTransferSize;
  if (m_pDevice) return;
  m_pDevice = &Device;
  m_Next = Device.m_Pipes;
  Device.m_Pipes = this;
}

NTSTATUS KUsbPipe::PipeRequest(USHORT Function) {
  if (!m_Handle || !m_pDevice) return STATUS_INVALID_DEVICE_STATE;
  auto* urb = AllocateZeroed<URB>(sizeof(struct _URB_PIPE_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbHeader.Function = Function;
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbPipeRequest.PipeHandle = m_Handle;
  NTSTATUS s = m_pDevice->SubmitUrb(urb);
  ExFreePoolWithTag(urb, DefaultPoolTag);
  return s;
}

NTSTATUS KUsbPipe::Reset() { return PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }
NTSTATUS KUsbPipe::Abort() { return PipeRequest(URB_FUNCTION_ABORT_PIPE); }

// Driver entry and device set-up: the driver object, and for each box the device with its
// context, FIFOs, buffers, PnP capabilities, default queue and device interface.
#include "Private.h"

ULONG ZqUsbDebugLevel = 3;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZqUsb Driver. 2.1.0.9 \n"));

  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, ZqUsb_EvtDeviceAdd);
  NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfDriverCreate failed with status 0x%x\n", status));
  }
  return status;
}

// A FIFO object of the device (tag "ZQUS") holding a SampleFifo of `capacity` one-byte items.
static NTSTATUS ZqUsbCreateFifo(WDFDEVICE Device, LONG Capacity, SampleFifo** Fifo) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = Device;
  WDFMEMORY memory;
  PVOID buffer = NULL;
  *Fifo = NULL;
  NTSTATUS status =
      WdfMemoryCreate(&attributes, NonPagedPool, ZQUSB_POOL_TAG, ZQUSB_FIFO_OBJECT_SIZE, &memory, &buffer);
  if (!NT_SUCCESS(status)) return status;
  SampleFifo* fifo = (SampleFifo*)buffer;
  status = fifo->Initialize(1, Capacity, NonPagedPool, Device);
  *Fifo = fifo;
  return status;
}

static NTSTATUS ZqUsbCreateBuffer(WDFDEVICE Device, WDFMEMORY* Buffer) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = Device;
  return WdfMemoryCreate(&attributes, NonPagedPool, ZQUSB_BUFFER_TAG, ZQUSB_BUFFER_BYTES, Buffer, NULL);
}

NTSTATUS ZqUsb_EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
  UNREFERENCED_PARAMETER(Driver);
  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("ZqUsb_EvtDeviceAdd routine\n"));

  // Prepare-hardware is the only PnP or power event the driver takes.
  WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
  pnpPowerCallbacks.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
  WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);

  WDF_OBJECT_ATTRIBUTES requestAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

  // Cleanup and close are left to the framework.
  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, WDF_NO_EVENT_CALLBACK, WDF_NO_EVENT_CALLBACK);
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_CONTEXT);
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

  WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

  WDF_OBJECT_ATTRIBUTES deviceAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DEVICE_CONTEXT);
  WDFDEVICE device;
  NTSTATUS status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfDeviceCreate failed with Status code 0x%x\n", status));
    return status;
  }

  PDEVICE_CONTEXT pDevContext = GetDeviceContext(device);
  pDevContext->record_stop_requested = FALSE;
  pDevContext->recording = FALSE;
  pDevContext->play_stop_requested = FALSE;
  pDevContext->playing = FALSE;
  pDevContext->channel0_play = FALSE;
  pDevContext->channel1_play = FALSE;
  pDevContext->device_moved = FALSE;

  status = ZqUsbCreateFifo(device, ZQUSB_READ_FIFO_ITEMS, &pDevContext->m_pReadFifo);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Allocation of Read FIFO failed with Status code 0x%x\n", status));
    return status;
  }
  status = ZqUsbCreateFifo(device, ZQUSB_WRITE_FIFO_ITEMS, &pDevContext->m_pWriteFifo0);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Allocation of Write FIFO failed with Status code 0x%x\n", status));
    return status;
  }
  status = ZqUsbCreateFifo(device, ZQUSB_WRITE_FIFO_ITEMS, &pDevContext->m_pWriteFifo1);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Allocation of Write FIFO failed with Status code 0x%x\n", status));
    return status;
  }

  status = ZqUsbCreateBuffer(device, &pDevContext->m_buffer_temp);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Allocation of m_buffer_temp failed with Status code 0x%x\n", status));
    return status;
  }
  status = ZqUsbCreateBuffer(device, &pDevContext->m_buffer);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("Allocation of m_buffer failed with Status code 0x%x\n", status));
    return status;
  }

  // Surprise removal is allowed; everything else keeps the bus driver's answer.
  WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
  pnpCaps.SurpriseRemovalOK = WdfTrue;
  WdfDeviceSetPnpCapabilities(device, &pnpCaps);

  // One callback at a time, at passive level: the control handlers block on synchronous
  // transfers to the box.
  WDF_IO_QUEUE_CONFIG ioQueueConfig;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&ioQueueConfig, WdfIoQueueDispatchParallel);
  ioQueueConfig.EvtIoRead = ZqUsb_EvtIoRead;
  ioQueueConfig.EvtIoWrite = ZqUsb_EvtIoWrite;
  ioQueueConfig.EvtIoDeviceControl = ZqUsb_EvtIoDeviceControl;
  ioQueueConfig.EvtIoStop = ZqUsb_EvtIoStop;
  ioQueueConfig.EvtIoResume = ZqUsb_EvtIoResume;
  WDF_OBJECT_ATTRIBUTES queueAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
  queueAttributes.SynchronizationScope = WdfSynchronizationScopeQueue;
  queueAttributes.ExecutionLevel = WdfExecutionLevelPassive;
  WDFQUEUE queue;
  status = WdfIoQueueCreate(device, &ioQueueConfig, &queueAttributes, &queue);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfIoQueueCreate failed  for Default Queue 0x%X\n", status));
    return status;
  }

  status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_ZQUSB, NULL);
  if (!NT_SUCCESS(status)) {
    ZqUsbKdPrint(ZQUSB_TRACE_ERROR, ("WdfDeviceCreateDeviceInterface failed  0x%x\n", status));
    return status;
  }

  ZqUsbKdPrint(ZQUSB_TRACE_INFO, ("EvtDriverDeviceAdd - ends\n"));
  return status;
}

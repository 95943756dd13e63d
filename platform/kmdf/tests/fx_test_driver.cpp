#include "fx_test_driver.h"

namespace fxtest {

Config g_config;
WDFDEVICE g_device = nullptr;

void reset() {
  g_config = Config();
  g_device = nullptr;
}

namespace {

NTSTATUS prepare_hardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  TEST_DEVICE_CONTEXT* c = GetTestContext(device);
  c->starts++;
  NTSTATUS status = STATUS_SUCCESS;
  if (c->usb == nullptr) {
    status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &c->usb);
    if (!NT_SUCCESS(status)) return status;
  }
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  status = WdfUsbTargetDeviceSelectConfig(c->usb, WDF_NO_OBJECT_ATTRIBUTES, &params);
  if (!NT_SUCCESS(status)) return status;
  c->usb_interface = params.Types.SingleInterface.ConfiguredUsbInterface;
  c->pipes = params.Types.SingleInterface.NumberConfiguredPipes;
  return STATUS_SUCCESS;
}

void io_ioctl(WDFQUEUE q, WDFREQUEST r, size_t out, size_t in, ULONG code) {
  if (g_config.on_ioctl) {
    g_config.on_ioctl(q, r, out, in, code);
  } else {
    WdfRequestComplete(r, STATUS_SUCCESS);
  }
}

void io_read(WDFQUEUE q, WDFREQUEST r, size_t length) {
  if (g_config.on_read) {
    g_config.on_read(q, r, length);
  } else {
    WdfRequestComplete(r, STATUS_SUCCESS);
  }
}

void io_write(WDFQUEUE q, WDFREQUEST r, size_t length) {
  if (g_config.on_write) {
    g_config.on_write(q, r, length);
  } else {
    WdfRequestComplete(r, STATUS_SUCCESS);
  }
}

void io_stop(WDFQUEUE q, WDFREQUEST r, ULONG flags) {
  if (g_config.on_stop) g_config.on_stop(q, r, flags);
}

void io_resume(WDFQUEUE q, WDFREQUEST r) {
  if (g_config.on_resume) g_config.on_resume(q, r);
}

NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = prepare_hardware;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDF_OBJECT_ATTRIBUTES request_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, TEST_REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(init, &request_attributes);
  WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
  WDFDEVICE device;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, g_config.dispatch);
  qc.EvtIoDeviceControl = io_ioctl;
  qc.EvtIoRead = io_read;
  if (g_config.handle_writes) qc.EvtIoWrite = io_write;
  qc.EvtIoStop = io_stop;
  qc.EvtIoResume = io_resume;
  WDF_OBJECT_ATTRIBUTES qa;
  WDF_OBJECT_ATTRIBUTES_INIT(&qa);
  qa.SynchronizationScope = g_config.scope;
  status = WdfIoQueueCreate(device, &qc, &qa, WDF_NO_HANDLE);
  if (!NT_SUCCESS(status)) return status;
  status = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
  if (!NT_SUCCESS(status)) return status;
  g_device = device;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, device_add);
  return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace fxtest

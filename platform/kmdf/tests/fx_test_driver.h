// A small KMDF driver for the framework's own tests: a device with a context, a default queue
// whose callbacks a test supplies, and the USB device with configuration 1 selected at start.
#pragma once

#include <wdf.h>
#include <wdfusb.h>

#include <functional>

namespace fxtest {

// {7C3B9E10-5A2D-4F6B-8E1C-3D4A5B6C7D8E}
constexpr GUID kInterface = {0x7C3B9E10, 0x5A2D, 0x4F6B, {0x8E, 0x1C, 0x3D, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E}};

struct TEST_DEVICE_CONTEXT {
  WDFUSBDEVICE usb;
  WDFUSBINTERFACE usb_interface;
  UCHAR pipes;
  ULONG starts;
  UCHAR untouched[40];  // never written: must read as zeros
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, GetTestContext)

struct TEST_REQUEST_CONTEXT {
  UCHAR bytes[16];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_REQUEST_CONTEXT, GetTestRequestContext)

struct Config {
  WDF_IO_QUEUE_DISPATCH_TYPE dispatch = WdfIoQueueDispatchParallel;
  WDF_SYNCHRONIZATION_SCOPE scope = WdfSynchronizationScopeQueue;
  bool handle_writes = true;
  // Default for each: complete with STATUS_SUCCESS and no data.
  std::function<void(WDFQUEUE, WDFREQUEST, size_t out, size_t in, ULONG code)> on_ioctl;
  std::function<void(WDFQUEUE, WDFREQUEST, size_t)> on_read;
  std::function<void(WDFQUEUE, WDFREQUEST, size_t)> on_write;
  std::function<void(WDFQUEUE, WDFREQUEST, ULONG)> on_stop;
  std::function<void(WDFQUEUE, WDFREQUEST)> on_resume;
};

extern Config g_config;
extern WDFDEVICE g_device;  // the last device added
void reset();

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace fxtest

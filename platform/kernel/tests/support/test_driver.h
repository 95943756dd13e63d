// A minimal WDM function driver for the layer's own tests: creates its device in AddDevice,
// registers and enables a device interface, forwards PnP as a function driver does, and answers a
// few test control codes. Plus helpers to send URBs to a bus PDO.
#pragma once

#include <usbdlib.h>
#include <wdm.h>

#include <string>
#include <vector>

namespace testkit {

// {5D1E0A2C-8B7F-4C1A-9E3D-2F6A7B8C9D01}
constexpr GUID kTestInterface = {0x5D1E0A2C, 0x8B7F, 0x4C1A, {0x9E, 0x3D, 0x2F, 0x6A, 0x7B, 0x8C, 0x9D, 0x01}};

constexpr ULONG IOCTL_TEST_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completes with Information larger than the output buffer (a driver bug the I/O manager catches).
constexpr ULONG IOCTL_TEST_OVERSIZED = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Fills the output buffer through its MDL with 0xAB.
constexpr ULONG IOCTL_TEST_FILL_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Pends and completes later from a work item, with STATUS_BUFFER_OVERFLOW and Information 3.
constexpr ULONG IOCTL_TEST_LATER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Pends with a cancel routine and stays pending until cancelled (then STATUS_CANCELLED), or until
// IOCTL_TEST_RELEASE completes it with STATUS_SUCCESS. Any number may be held at once.
constexpr ULONG IOCTL_TEST_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_RELEASE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct DriverConfig {
  bool exclusive = false;
  bool buffered_io = false;  // else direct I/O
  NTSTATUS add_device_status = STATUS_SUCCESS;
  NTSTATUS start_status = STATUS_SUCCESS;
  NTSTATUS query_remove_status = STATUS_SUCCESS;
};

struct DriverRecord {
  int entries = 0;
  int unloads = 0;
  ULONG parameter = 0xFFFFFFFF;  // "Parameters\Value", when present
  std::wstring registry_path;
  std::wstring last_file_name;
  std::vector<UCHAR> pnp_minors;
  std::vector<UCHAR> majors;
  int removes = 0;
  int held = 0;  // IOCTL_TEST_HOLD requests now pending
};

extern DriverConfig g_config;
extern DriverRecord g_record;
void reset_driver();
int held_requests();  // g_record.held, read under the driver's lock

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Sends a URB to the device and waits (PASSIVE_LEVEL).
NTSTATUS submit_urb(PDEVICE_OBJECT device, PURB urb);
// Selects configuration 1 with interface 0 and returns the pipe handles (by endpoint address).
NTSTATUS select_configuration(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE* out_0x01, USBD_PIPE_HANDLE* in_0x82,
                              USBD_PIPE_HANDLE* int_0x83, USBD_PIPE_INFORMATION* pipes = nullptr);

}  // namespace testkit

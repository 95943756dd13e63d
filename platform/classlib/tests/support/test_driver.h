// A small driver on the class library for the library's own tests: a KDriver and a KPnpDevice
// over a KUsbLowerDevice with one interface and its pipes, both policies on. What it does is set
// by a script before the driver loads or the box is plugged; what happened is kept in an event
// list. Test code: it keeps its script and events in standard containers.
#pragma once

#include <kusb.h>
#include <vdw.h>

#include <functional>
#include <string>
#include <vector>

namespace cltest {

// {5E2A7C41-93B8-4D06-A1F7-2C6E8B0D4F19}
constexpr GUID kInterface = {0x5E2A7C41, 0x93B8, 0x4D06, {0xA1, 0xF7, 0x2C, 0x6E, 0x8B, 0x0D, 0x4F, 0x19}};

// Device-control codes of the test device (buffered).
constexpr ULONG kIoctlEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Answers the device power state the request found when it was dispatched (a ULONG).
constexpr ULONG kIoctlPowerState = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Kept pending (and counted) until release_pended().
constexpr ULONG kIoctlPend = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

constexpr ULONG kMaxPipes = 4;

struct Script {
  NTSTATUS entry_status = STATUS_SUCCESS;  // what the driver's DriverEntry override returns
  const GUID* interface_class = &kInterface;
  bool named = true;  // \Device\ClTest<unit>
  ULONG flags = DO_BUFFERED_IO | DO_EXCLUSIVE;
  bool side_device = false;  // AddDevice also creates an unattached, unnamed device object
  bool pnp_policy = true;
  bool power_policy = true;
  UCHAR interface_number = 0;
  UCHAR configuration_value = 1;
  UCHAR pipes[kMaxPipes] = {0x01, 0x82, 0x83, 0};
  ULONG pipe_count = 3;
  bool activate_at_start = true;
  std::function<void()> on_start;  // runs at the start of OnStartDevice (PnP thread)
};

// The script (reset() restores the defaults) and the events, in order: "static A+", "driver+",
// "entry", "add", "start", "stop", "remove", "unload", "driver-", "static A-", "create", "close",
// "cleanup", "ioctl <n>".
Script& script();
void reset();
std::vector<std::string> events();
void clear_events();
// The driver instance each static object saw when it was constructed / destroyed (NULL expected).
bool statics_saw_no_driver();
// What the last OnStartDevice's ActivateConfiguration came to (kept past the device's removal).
AC_STATUS last_start_activation();

class TestDevice : public KPnpDevice {
 public:
  TestDevice(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Unit);
  ~TestDevice() override;

  NTSTATUS Create(KIrp I) override;
  NTSTATUS Close(KIrp I) override;
  NTSTATUS CleanUp(KIrp I) override;
  NTSTATUS DeviceControl(KIrp I) override;
  // Read and Write are the library's defaults.

  NTSTATUS OnStartDevice(KIrp I) override;
  NTSTATUS OnStopDevice(KIrp I) override;
  NTSTATUS OnRemoveDevice(KIrp I) override;

  KUsbLowerDevice& lower() { return m_Lower; }
  KUsbInterface& usb_interface() { return m_Interface; }
  KUsbPipe& pipe(ULONG i) { return m_Pipes[i]; }
  KDevice* side_device() const { return m_Side; }
  AC_STATUS last_activation() const { return m_LastActivation; }
  // Completes the request kept by kIoctlPend (if any). Returns whether one was kept.
  bool release_pended(NTSTATUS status = STATUS_SUCCESS);
  bool has_pended() const { return __atomic_load_n(&m_Pended, __ATOMIC_ACQUIRE) != nullptr; }

 private:
  KUsbLowerDevice m_Lower;
  KUsbInterface m_Interface;
  KUsbPipe m_Pipes[kMaxPipes];
  KDevice* m_Side;
  AC_STATUS m_LastActivation;
  PIRP m_Pended;
};

class TestDriver : public KDriver {
 public:
  TestDriver();
  ~TestDriver() override;
  NTSTATUS DriverEntry(PUNICODE_STRING RegistryPath) override;
  NTSTATUS AddDevice(PDEVICE_OBJECT PhysicalDeviceObject) override;
  VOID Unload() override;

  ULONG units;
  PUNICODE_STRING entry_path;  // what DriverEntry was given
};

// The test device behind a function device object (NULL when the extension holds none).
TestDevice* device_of(PDEVICE_OBJECT fdo);

}  // namespace cltest

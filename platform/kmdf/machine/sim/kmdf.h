// What tests see of the framework layer behind wdf.h: scripted failures of framework calls and
// the framework objects still alive. Process-wide, like the kernel's pool figures (sim/kernel.h).
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace kmdf {

// Framework calls whose failure a test can script.
enum class Call {
  kDriverCreate,                             // WdfDriverCreate
  kDeviceCreate,                             // WdfDeviceCreate
  kIoQueueCreate,                            // WdfIoQueueCreate
  kDeviceCreateDeviceInterface,              // WdfDeviceCreateDeviceInterface
  kMemoryCreate,                             // WdfMemoryCreate
  kSpinLockCreate,                           // WdfSpinLockCreate
  kCollectionCreate,                         // WdfCollectionCreate
  kCollectionAdd,                            // WdfCollectionAdd
  kRequestCreate,                            // WdfRequestCreate
  kUsbTargetDeviceCreate,                    // WdfUsbTargetDeviceCreate
  kUsbTargetDeviceRetrieveConfigDescriptor,  // WdfUsbTargetDeviceRetrieveConfigDescriptor
  kUsbTargetDeviceSelectConfig,              // WdfUsbTargetDeviceSelectConfig
  kUsbTargetDeviceRetrieveInformation,       // WdfUsbTargetDeviceRetrieveInformation
  kDeviceAssignS0IdleSettings,               // WdfDeviceAssignS0IdleSettings
  kDeviceAssignSxWakeSettings,               // WdfDeviceAssignSxWakeSettings
  kUsbTargetPipeFormatRequestForUrb,         // WdfUsbTargetPipeFormatRequestForUrb
  kRequestSend,                              // WdfRequestSend: refused (FALSE), the status kept for WdfRequestGetStatus
  kCount
};
const char* call_name(Call call);

// The nth call of `call` from now on (1 = the next one) and the count - 1 after it return
// `status` without doing anything (a failed creation leaves its handle NULL; a failed config
// descriptor retrieval reports a length of 0). One script per call at a time.
void fail_call(Call call, NTSTATUS status, uint32_t nth = 1, uint32_t count = 1);
void clear_call_failures();
// Calls made so far (scripted failures included).
uint64_t call_count(Call call);

// The framework device (a WDFDEVICE handle) behind a device object the framework created, or
// NULL; tests read a driver's device context through it.
void* device_of(PDEVICE_OBJECT fdo);
// The file objects (WDFFILEOBJECT handles) of a device's open handles.
std::vector<void*> file_objects(void* wdf_device);
// Whether WdfUsbTargetPipeSetNoMaximumPacketSizeCheck has been called on a pipe (WDFUSBPIPE).
bool pipe_unchecked(void* wdf_usb_pipe);

// The power-policy settings a driver assigned to a device.
struct PowerPolicy {
  bool idle_assigned = false;
  int idle_caps = 0;      // WDF_POWER_POLICY_S0_IDLE_CAPABILITIES
  int idle_dx_state = 0;  // DEVICE_POWER_STATE
  ULONG idle_timeout_ms = 0;
  int idle_user_control = 0;  // WDF_POWER_POLICY_S0_IDLE_USER_CONTROL
  int idle_enabled = 0;       // WDF_TRI_STATE
  int idle_power_up_on_system_wake = 0;
  bool wake_assigned = false;
  int wake_dx_state = 0;
  int wake_user_control = 0;  // WDF_POWER_POLICY_SX_WAKE_USER_CONTROL
  int wake_enabled = 0;
};
PowerPolicy power_policy(void* wdf_device);

// Framework objects alive (driver, devices, queues, requests, memory, locks, collections, file
// objects, USB targets), one line each: kind, context type name, parent kind.
std::vector<std::string> objects_alive();

}  // namespace kmdf
}  // namespace sim

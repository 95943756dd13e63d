// What tests see of the framework layer behind wdf.h: scripted failures of framework calls and
// the framework objects still alive. Process-wide, like the kernel's pool figures (sim/kernel.h).
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace kmdf {

// Framework calls whose failure a test can script.
enum class Call {
  kDriverCreate,                       // WdfDriverCreate
  kDeviceCreate,                       // WdfDeviceCreate
  kIoQueueCreate,                      // WdfIoQueueCreate
  kDeviceCreateDeviceInterface,        // WdfDeviceCreateDeviceInterface
  kMemoryCreate,                       // WdfMemoryCreate
  kSpinLockCreate,                     // WdfSpinLockCreate
  kCollectionCreate,                   // WdfCollectionCreate
  kCollectionAdd,                      // WdfCollectionAdd
  kRequestCreate,                      // WdfRequestCreate
  kUsbTargetDeviceCreate,              // WdfUsbTargetDeviceCreate
  kUsbTargetDeviceRetrieveConfigDescriptor,  // WdfUsbTargetDeviceRetrieveConfigDescriptor
  kUsbTargetDeviceSelectConfig,        // WdfUsbTargetDeviceSelectConfig
  kUsbTargetDeviceRetrieveInformation,  // WdfUsbTargetDeviceRetrieveInformation
  kDeviceAssignS0IdleSettings,         // WdfDeviceAssignS0IdleSettings
  kDeviceAssignSxWakeSettings,         // WdfDeviceAssignSxWakeSettings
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

// Framework objects alive (driver, devices, queues, requests, memory, locks, collections, file
// objects, USB targets), one line each: kind, context type name, parent kind.
std::vector<std::string> objects_alive();

}  // namespace kmdf
}  // namespace sim
